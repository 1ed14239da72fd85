/*
 * Runs the chat client against a local server that plays back queued replies and records the
 * requests it gets, then checks both sides: the exact bytes sent and the text, pieces or error
 * returned. A test queues its replies before the call, since the call blocks until it has an
 * answer or gives up. Retry timing is checked through a policy whose clock, sleep and random draw
 * are replaced, so fifteen minutes of waiting take no real time. The other tests cover failures of
 * transport and stream, redirects, connection reuse, threads and the proxy environment.
 */
#include "core/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "tests/support/chat_server.h"

namespace vell {
namespace {

using testing::ChatServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using testing::sse;
using namespace std::string_literals;
using ::testing::StartsWith;

constexpr const char* kKey = "sk-secret-key-4711";

// The check is an EXPECT because the ASSERT macros of GoogleTest work only in functions returning
// void. Creation is expected to succeed even for an unusable base URL or key: the tests for those
// look for the failure in the call that follows.
LlmClient make_client(const std::string& base_url, std::string api_key = kKey,
                      RetryPolicy retry = {}) {
  auto client =
      LlmClient::create(LlmConfig{base_url, "llama3", std::move(api_key)}, std::move(retry));
  EXPECT_TRUE(client.ok()) << client.error();
  return std::move(client).value();
}

// The quotes, the line break and the characters outside ASCII are there for the exact-body tests:
// the first two must go out as JSON escapes, the last as plain UTF-8.
const std::vector<ChatMessage> kMessages = {
    {"sys", Role::System},
    {"hi \"q\"\n日本", Role::User},
    {"earlier", Role::Assistant},
};

// Every header name the client set itself must go out in lower case.
void expect_client_headers(const testing::RecordedRequest& req, const std::string& accept) {
  // The map compares names by case, so "Accept" and "accept" are two entries. Reading with [] adds
  // a missing name with an empty value, which then fails its comparison; those names are not in
  // the absent list, so the additions cannot disturb the second check.
  std::map<std::string, std::string> seen;
  for (const auto& [name, value] : req.headers) seen[name] = value;
  EXPECT_EQ(seen["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(seen["openai-beta"], "assistants=v2");
  EXPECT_EQ(seen["content-type"], "application/json");
  EXPECT_EQ(seen["accept"], accept);
  for (const char* absent : {"Authorization", "Content-Type", "Accept", "OpenAI-Beta", "expect",
                             "Expect", "openai-organization", "openai-project"}) {
    EXPECT_EQ(seen.count(absent), 0u) << absent;
  }
}

// What one streamed call gave: its final result, the pieces in order of delivery, and for each
// piece the thread that delivered it.
struct Stream {
  Result<std::string> result = std::string();
  std::vector<std::string> tokens;
  std::vector<std::thread::id> threads;
};

// The callback writes into the local s, so it must not run after chat_stream has returned. The
// thread ids let a test see that pieces arrive on the caller's own thread.
Stream run_stream(const LlmClient& client, float temperature = 0.7f) {
  Stream s;
  s.result = client.chat_stream(kMessages, temperature, [&s](const std::string& piece) {
    s.tokens.push_back(piece);
    s.threads.push_back(std::this_thread::get_id());
  });
  return s;
}

// GoogleTest builds a new fixture for each test, so queued replies, the fallback and the recorded
// requests never carry over.
class LlmClientTest : public ::testing::Test {
 protected:
  ChatServer server;
};

TEST_F(LlmClientTest, CompleteSendsTheExactRequest) {
  server.push(testing::completion_reply("  the answer \n"));
  auto answer = make_client(server.url("/v1")).complete(kMessages, 0.3f);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "  the answer \n");  // unchanged, not trimmed

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  expect_client_headers(reqs[0], "*/*");
  // Compared as text, so the order of the members and the form of the number count too: 0.3f must
  // be written as 0.3, not as the longer decimal it becomes when widened to double.
  EXPECT_EQ(reqs[0].body,
            R"({"messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"hi \"q\"\n日本"},)"
            R"({"role":"assistant","content":"earlier"}],"model":"llama3","temperature":0.3})");
}

TEST_F(LlmClientTest, ChatStreamSendsTheExactRequestAndDeliversPiecesInOrder) {
  server.push(testing::stream_reply({"Hel", "lo", ", ", "world"}));
  const LlmClient client = make_client(server.url("/v1"));
  const Stream s = run_stream(client);
  ASSERT_TRUE(s.result.ok()) << s.result.error();
  EXPECT_EQ(*s.result, "Hello, world");
  EXPECT_EQ(s.tokens, (std::vector<std::string>{"Hel", "lo", ", ", "world"}));
  // Delivery happens inside the call, on the calling thread, so a callback needs no lock for data
  // that only this thread uses.
  for (const auto& id : s.threads) EXPECT_EQ(id, std::this_thread::get_id());

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  expect_client_headers(reqs[0], "text/event-stream");
  EXPECT_EQ(reqs[0].body,
            R"({"messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"hi \"q\"\n日本"},)"
            R"({"role":"assistant","content":"earlier"}],"model":"llama3","stream":true,)"
            R"("temperature":0.7})");
}

// The client appends "/chat/completions" to the base URL and neither adds nor merges slashes: a
// base path of "/api/v1/" therefore posts to "/api/v1//chat/completions".
TEST_F(LlmClientTest, BaseUrlIsJoinedAsItStands) {
  const struct {
    std::string base_path;
    std::string posted;
  } cases[] = {
      {"/v1", "/v1/chat/completions"},
      {"/", "//chat/completions"},
      {"", "/chat/completions"},
      {"/api/v1/", "/api/v1//chat/completions"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's request, so that the count must be 1 and index 0 is the request
    // of this case.
    server.clear_requests();
    server.push(testing::completion_reply("x"));
    ASSERT_TRUE(make_client(server.url(c.base_path)).complete(kMessages, 0.3f).ok());
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].path, c.posted) << c.base_path;
  }
}

// The text is the shortest that reads back as the same float. Widened to double, 0.7f would print
// as 0.699999988..., which is not what the caller wrote. Whole numbers lose their fraction, and
// very small ones use an exponent.
TEST(LlmWire, TemperatureIsTheShortestDecimalOfTheFloat) {
  EXPECT_EQ(llm_wire::format_float(0.7f), "0.7");
  EXPECT_EQ(llm_wire::format_float(0.3f), "0.3");
  EXPECT_EQ(llm_wire::format_float(0.1f), "0.1");
  EXPECT_EQ(llm_wire::format_float(1.0f), "1");
  EXPECT_EQ(llm_wire::format_float(0.0f), "0");
  EXPECT_EQ(llm_wire::format_float(1.17549435e-38f), "1.1754944e-38");
  // JSON has no NaN.
  EXPECT_EQ(llm_wire::format_float(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST_F(LlmClientTest, EmptyApiKeyStillSendsTheAuthorizationHeader) {
  server.push(testing::completion_reply("x"));
  // An empty key is a valid setting, for servers that ask for none; the header is sent all the
  // same, with nothing after the scheme.
  ASSERT_TRUE(make_client(server.url("/v1"), "").complete(kMessages, 0.3f).ok());
  const auto auth = server.requests().at(0).header("authorization");
  ASSERT_TRUE(auth.has_value());
  // The server trims the trailing space of "Bearer ".
  EXPECT_EQ(*auth, "Bearer");
}

TEST_F(LlmClientTest, CompleteReadsTheFirstChoiceOnly) {
  const auto two = R"({"id":"1","object":"chat.completion","created":1,"model":"m","choices":[)"
                   R"({"index":0,"message":{"role":"assistant","content":"first"}},)"
                   R"({"index":1,"message":{"role":"assistant","content":"second"}}]})";
  const auto no_choices = R"({"id":"1","object":"chat.completion","created":1,"model":"m",)"
                          R"("choices":[]})";
  const auto no_content = R"({"id":"1","object":"chat.completion","created":1,"model":"m",)"
                          R"("choices":[{"index":0,"message":{"role":"assistant"}}]})";
  // Members the client does not know, a choice without index or role, and a null tool_calls must
  // not stop the answer from being read.
  const auto extra = R"({"id":"1","object":"chat.completion","created":1,"model":"m","x":[{}],)"
                     R"("choices":[{"message":{"content":"ok","tool_calls":null}}]})";
  // An answer of nullopt means that the call must fail with an error starting with the given text.
  // An empty content is a success with an empty answer, while a missing or null one is an error.
  // In the case without id the choices are empty as well, yet the missing id is what gets
  // reported.
  const struct {
    std::string body;
    std::optional<std::string> answer;
    std::string error;
  } cases[] = {
      {two, "first", ""},
      {testing::completion_json(""), "", ""},
      {extra, "ok", ""},
      {testing::completion_json(std::nullopt), std::nullopt, "No content in Ollama response"},
      {no_choices, std::nullopt, "No content in Ollama response"},
      {no_content, std::nullopt, "No content in Ollama response"},
      {R"({"object":"chat.completion","created":1,"model":"m","choices":[]})", std::nullopt,
       "Failed to call Ollama API: failed to deserialize api response: missing field `id`"},
      {R"({"id":"1","object":"x","created":"1","model":"m","choices":[]})", std::nullopt,
       "Failed to call Ollama API: failed to deserialize api response: invalid type: string, "
       "expected a non-negative integer at `created`"},
      {"<html>", std::nullopt,
       "Failed to call Ollama API: failed to deserialize api response: parse error at line 1, "
       "column 1"},
  };
  const LlmClient client = make_client(server.url("/v1"));
  for (const auto& c : cases) {
    server.push(testing::json_reply(c.body));
    auto answer = client.complete(kMessages, 0.3f);
    if (c.answer) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer.ok()) << c.body;
      // Only the start is compared, so a parser may add detail after the position it reports.
      EXPECT_THAT(answer.error(), StartsWith(c.error));
    }
  }
}

TEST_F(LlmClientTest, CompleteReportsErrorObjectsAndBadErrorBodies) {
  // The error text is built as "type: message (param: ...) (code: ...)", and parts that are null
  // or absent are left out: the 500 with only a message gives plain "boom". A code may be a
  // number, as in the 404 case. A body that is no error object is reported as a deserialization
  // failure instead.
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {400,
       R"({"error":{"message":"bad model","type":"invalid_request_error","param":"model",)"
       R"("code":"model_not_found"}})",
       "Failed to call Ollama API: invalid_request_error: bad model (param: model) "
       "(code: model_not_found)"},
      {500, R"({"error":{"message":"boom","type":null,"param":null,"code":null}})",
       "Failed to call Ollama API: boom"},
      {404, R"({"error":{"message":"gone","code":404}})",
       "Failed to call Ollama API: gone (code: 404)"},
      {429, testing::error_json("insufficient_quota", "pay up"),
       "Failed to call Ollama API: insufficient_quota: pay up"},
      {404, "404 page not found",
       "Failed to call Ollama API: failed to deserialize api response: "},
      {500, R"({"error":"text"})",
       "Failed to call Ollama API: failed to deserialize api response: invalid type: string, "
       "expected an object at `error`"},
      {429, R"({"detail":"slow"})",
       "Failed to call Ollama API: failed to deserialize api response: missing field `error`"},
  };
  const LlmClient client = make_client(server.url("/v1"));
  for (const auto& c : cases) {
    server.clear_requests();
    server.push(testing::json_reply(c.body, c.status));
    auto answer = client.complete(kMessages, 0.3f);
    ASSERT_FALSE(answer.ok());
    EXPECT_THAT(answer.error(), StartsWith(c.error)) << c.body;
    // One request means no retry. That holds for the 500s and also for two kinds of 429: one whose
    // type is insufficient_quota, and one whose body has no error object.
    EXPECT_EQ(server.request_count(), 1u) << "sent again: " << c.body;
  }
}

TEST_F(LlmClientTest, RateLimitedRequestIsSentAgainUntilItSucceeds) {
  // The reply has the same status as the quota case above, but this error type is one that the
  // client retries.
  server.push(testing::error_reply(429, "rate_limit_exceeded", "slow down"));
  server.push(testing::completion_reply("finally"));
  // Real clock and sleep; the first wait is a fraction of a second.
  auto answer = make_client(server.url("/v1")).complete(kMessages, 0.3f);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "finally");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second attempt must repeat the whole body, not send what was left over from the first.
  EXPECT_EQ(reqs[1].body, reqs[0].body);
}

// A clock that only the fake sleep moves.
struct FakeTime {
  // Starts at the clock's epoch; only differences between times matter to the retry code.
  RetryPolicy::Clock::time_point now{};
  std::vector<std::chrono::nanoseconds> waits;

  // The functions in the policy hold a pointer to this object, so it must stay in place and
  // outlive every client or Backoff that uses the policy. A random value of 0.5 gives exactly the
  // nominal interval, and 0 or nearly 1 gives its lower or upper end.
  RetryPolicy policy(double random) {
    RetryPolicy p;
    p.now = [this] { return now; };
    p.sleep = [this](std::chrono::nanoseconds d) {
      waits.push_back(d);
      // Moving the clock by the wait makes the elapsed time equal to the sum of the waits; the
      // requests themselves cost nothing on this clock.
      now += d;
    };
    p.random = [random] { return random; };
    return p;
  }
};

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST_F(LlmClientTest, RateLimitRetryFollowsTheScheduleAndGivesUpAfter900Seconds) {
  // The fallback answers every request, so that the client can stop only by giving up.
  server.set_fallback(testing::error_reply(429, "rate_limit_exceeded", "slow down"));
  FakeTime time;
  auto answer = make_client(server.url("/v1"), kKey, time.policy(0.5)).complete(kMessages, 0.3f);
  ASSERT_FALSE(answer.ok());
  // After giving up, the caller gets the error of the server's reply, with no word about the
  // retries.
  EXPECT_EQ(answer.error(), "Failed to call Ollama API: rate_limit_exceeded: slow down");

  // The waits grow by half each time: the first twelve add up to about 128.7 s, the twelfth being
  // about 43.2 s. The next would be 64.9 s and is cut to 60 s. Twelve waits of 60 s then fit, for
  // a total of about 848.7 s, and a thirteenth would pass 900 s. That makes 24 waits and 25
  // requests, one more request than waits.
  const auto& w = time.waits;
  ASSERT_GT(w.size(), 14u);
  EXPECT_EQ(w[0], milliseconds(500));
  EXPECT_EQ(w[1], milliseconds(750));
  EXPECT_EQ(w[2], milliseconds(1125));
  EXPECT_EQ(w[12], seconds(60));  // 0.5 s x 1.5^12 passes the cap
  EXPECT_EQ(w.back(), seconds(60));
  std::chrono::nanoseconds total{};
  for (const auto d : w) total += d;
  EXPECT_LE(total, seconds(900));
  EXPECT_GT(total + seconds(60), seconds(900));  // the next wait would pass the limit
  EXPECT_EQ(server.request_count(), w.size() + 1);
}

// A wait is the interval times a factor between 0.5 and 1.5. The first interval, 500 ms, gives 250
// to 750 ms. The capped one, 60 s, gives 30 to 90 s, so the cap applies before the random draw and
// a single wait may be longer than 60 s.
TEST(Backoff, WaitsAreDrawnWithinHalfTheIntervalEitherSide) {
  for (const auto& [random, first, capped] :
       {std::tuple{0.0, milliseconds(250), seconds(30)},
        std::tuple{0.999999, milliseconds(750), seconds(90)}}) {
    FakeTime time;
    Backoff backoff(time.policy(random));
    const auto w0 = backoff.next_wait();
    ASSERT_TRUE(w0.has_value());
    // Both sides are in nanoseconds. The draw of 0.999999 gives 749.9995 ms, which is 500 ns short
    // of the bound and within the tolerance of 1000 ns. At the cap the gap is 60 µs, hence the
    // wider tolerance there.
    EXPECT_NEAR(static_cast<double>(w0->count()), static_cast<double>(first.count()) * 1e6, 1e3);
    std::optional<std::chrono::nanoseconds> w;
    // Nobody sleeps between these calls, so the fake clock stands still and the elapsed limit is
    // not reached, although the waits of the upper draw add up to about 1003 s.
    for (int i = 0; i < 20; ++i) w = backoff.next_wait();
    ASSERT_TRUE(w.has_value());
    EXPECT_NEAR(static_cast<double>(w->count()),
                static_cast<double>(std::chrono::nanoseconds(capped).count()), 1e5);
  }
}

TEST(Backoff, NoAttemptStartsAfterTheElapsedLimit) {
  FakeTime time;
  Backoff backoff(time.policy(0.5));
  // The clock moves after the Backoff is built, because the limit counts from that moment.
  time.now += milliseconds(899'600);
  EXPECT_FALSE(backoff.next_wait().has_value());  // 899.6 s + 0.5 s would pass 900 s
  FakeTime early;
  Backoff fresh(early.policy(0.5));
  early.now += milliseconds(899'400);
  // 899.4 s + 0.5 s is 899.9 s, still within the limit, so the wait is granted.
  EXPECT_EQ(fresh.next_wait(), milliseconds(500));
}

TEST_F(LlmClientTest, TransportFailuresAndBadUrls) {
  // The inner server is destroyed at the end of its block, which leaves a URL with a port that
  // nothing listens on. The text is copied out first, as it has to outlive the server.
  std::string dead_url;
  {
    ChatServer gone;
    dead_url = gone.url("/v1");
  }
  auto refused = make_client(dead_url).complete(kMessages, 0.3f);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith("Failed to call Ollama API: http error: "));

  // The s suffix keeps the bytes after the NUL in the last entry; as a plain C string it would end
  // there and look like a good URL.
  for (const std::string bad : {""s, "not a url"s, "127.0.0.1:11434/v1"s, "ftp://127.0.0.1/v1"s,
                                "http://127.0.0.1\0.evil/v1"s}) {
    auto r = make_client(bad).complete(kMessages, 0.3f);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error(), StartsWith("Failed to call Ollama API: http error: ")) << bad;

    Stream s;
    s.result = make_client(bad).chat_stream(kMessages, 0.7f,
                                            [&](const std::string& t) { s.tokens.push_back(t); });
    ASSERT_FALSE(s.result.ok()) << bad;
    // A request that cannot even be built fails under this prefix. A refused connection, tested
    // below, counts as a failure of the stream and has a different one.
    EXPECT_THAT(s.result.error(), StartsWith("Failed to start streaming from Ollama: ")) << bad;
    EXPECT_TRUE(s.tokens.empty());
  }

  const Stream s = run_stream(make_client(dead_url));
  ASSERT_FALSE(s.result.ok());
  EXPECT_THAT(s.result.error(), StartsWith("Error in streaming response: stream failed: "));
  // "Stream ended" is kept for a response that stops before [DONE]; here no response ever began.
  EXPECT_THAT(s.result.error(), Not(HasSubstr("Stream ended")));
}

TEST_F(LlmClientTest, StreamOutcomes) {
  using testing::chunk_json;
  const std::string two_choices =
      R"({"id":"1","object":"chat.completion.chunk","created":1,"model":"m","choices":[)"
      R"({"index":0,"delta":{"content":"A"}},{"index":1,"delta":{"content":"B"}}]})";
  const std::string null_content =
      R"({"id":"1","object":"chat.completion.chunk","created":1,"model":"m","choices":[)"
      R"({"index":0,"delta":{"content":null}}]})";
  const std::string no_choices =
      R"({"id":"1","object":"chat.completion.chunk","created":1,"model":"m","choices":[],)"
      R"("usage":{"total_tokens":3}})";

  // Without the final [DONE] the response ends in an orderly way but too early, which must be an
  // error and not a short answer.
  Reply cut = testing::stream_reply({"one", "two", "three"}, /*done=*/false);
  Reply dropped = testing::raw_stream_reply({sse(chunk_json("a")), sse(chunk_json("b"))});
  // Unlike the cut stream, the connection itself breaks here. The case below checks only the
  // common prefix, since the rest depends on how the transport words it.
  dropped.drop_connection = true;
  Reply not_found = testing::json_reply("404 page not found", 404);
  not_found.content_type = "text/plain";
  Reply wrong_type = testing::completion_reply("whole");
  Reply no_type = testing::json_reply("");
  no_type.content_type = std::nullopt;
  Reply with_charset = testing::stream_reply({"x"});
  // The media type is compared without regard to case, and what follows the semicolon is ignored.
  with_charset.content_type = "Text/Event-Stream; charset=utf-8";
  // The body would be a complete stream, so this case fails only if the status is checked before
  // any event is read.
  Reply server_error = testing::raw_stream_reply({sse("[DONE]")});
  server_error.status = 500;
  Reply empty_200 = testing::json_reply("");
  empty_200.content_type = "text/event-stream";
  // CRLF line ends, pieces cut inside the JSON and between CR and LF.
  const std::string crlf = "data: " + chunk_json("split") + "\r\n\r\ndata: [DONE]\r\n\r\n";
  // Four pieces: "data: " with three bytes of JSON, thirty more bytes, the rest of that line up to
  // and including its CR, and then everything from the LF on.
  Reply ragged = testing::raw_stream_reply({crlf.substr(0, 9), crlf.substr(9, 30),
                                            crlf.substr(39, crlf.find('\r') + 1 - 39),
                                            crlf.substr(crlf.find('\r') + 1)});

  // For a case that succeeds, answer_or_error is the whole answer; for one that fails, it is the
  // start of the error. The tokens are compared either way, because pieces delivered before a
  // failure are not taken back: garbage after "a" still leaves "a" with the caller.
  const struct {
    const char* name;
    Reply reply;
    std::vector<std::string> tokens;
    std::string answer_or_error;
    bool ok;
  } cases[] = {
      {"done without content", testing::stream_reply({}), {}, "", true},
      {"empty piece is delivered", testing::stream_reply({"", "x"}), {"", "x"}, "x", true},
      {"first choice only",
       testing::raw_stream_reply({sse(two_choices), sse("[DONE]")}),
       {"A"},
       "A",
       true},
      {"null content and no choices ignored",
       testing::raw_stream_reply({sse(null_content), sse(no_choices), sse("[DONE]")}),
       {},
       "",
       true},
      {"content type parameters allowed", with_charset, {"x"}, "x", true},
      {"events split anywhere", ragged, {"split"}, "split", true},
      {"nothing after [DONE] is read",
       testing::raw_stream_reply({sse(chunk_json("a")), sse("[DONE]"), sse("garbage")}),
       {"a"},
       "a",
       true},
      {"cut after three pieces",
       cut,
       {"one", "two", "three"},
       "Error in streaming response: stream failed: Stream ended",
       false},
      {"stops mid-line",
       testing::raw_stream_reply({sse(chunk_json("a")), "data: {\"id\":\"1\",\"obj"}),
       {"a"},
       "Error in streaming response: stream failed: Stream ended",
       false},
      {"connection dropped",
       dropped,
       {"a", "b"},
       "Error in streaming response: stream failed: ",
       false},
      {"404",
       not_found,
       {},
       "Error in streaming response: stream failed: Invalid status code: 404 Not Found",
       false},
      {"500 with an event stream",
       server_error,
       {},
       "Error in streaming response: stream failed: Invalid status code: 500 Internal Server "
       "Error",
       false},
      {"wrong content type",
       wrong_type,
       {},
       "Error in streaming response: stream failed: Invalid header value: \"application/json\"",
       false},
      {"no content type",
       no_type,
       {},
       "Error in streaming response: stream failed: Invalid header value: \"\"",
       false},
      {"empty 200 event stream",
       empty_200,
       {},
       "Error in streaming response: stream failed: Stream ended",
       false},
      {"garbage data",
       testing::raw_stream_reply({sse(chunk_json("a")), sse("garbage"), sse(chunk_json("b"))}),
       {"a"},
       "Error in streaming response: failed to deserialize api response: parse error",
       false},
      {"chunk missing members",
       testing::raw_stream_reply({sse(R"({"choices":[]})")}),
       {},
       "Error in streaming response: failed to deserialize api response: missing field `id`",
       false},
  };
  // One client goes through all the cases, so a stream that broke or was left early must not spoil
  // the next request.
  const LlmClient client = make_client(server.url("/v1"));
  for (const auto& c : cases) {
    server.push(c.reply);
    const Stream s = run_stream(client);
    EXPECT_EQ(s.tokens, c.tokens) << c.name;
    if (c.ok) {
      ASSERT_TRUE(s.result.ok()) << c.name << ": " << s.result.error();
      EXPECT_EQ(*s.result, c.answer_or_error) << c.name;
    } else {
      ASSERT_FALSE(s.result.ok()) << c.name;
      EXPECT_THAT(s.result.error(), StartsWith(c.answer_or_error)) << c.name;
      // No error may repeat the key, whichever way the stream failed.
      EXPECT_THAT(s.result.error(), Not(HasSubstr(kKey)));
    }
  }
}

// A line break in the key would end the header and begin another one, so the client turns the key
// down before sending anything; the request count of 0 at the end shows that. The error must not
// quote the key, not even its printable start.
TEST_F(LlmClientTest, ApiKeyWithControlCharactersIsRefusedWithoutShowingIt) {
  const std::string key = "sk-abc\r\nX-Injected: 1";
  auto r = make_client(server.url("/v1"), key).complete(kMessages, 0.3f);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Failed to call Ollama API: http error: "));
  EXPECT_THAT(r.error(), Not(HasSubstr("sk-abc")));
  // The null callback is never reached, because the call fails before there is a piece to deliver.
  auto s = make_client(server.url("/v1"), key).chat_stream(kMessages, 0.7f, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error(), StartsWith("Failed to start streaming from Ollama: "));
  EXPECT_THAT(s.error(), Not(HasSubstr("sk-abc")));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(LlmClientTest, ConnectionsAreReused) {
  server.set_fallback(testing::completion_reply("x"));
  const LlmClient client = make_client(server.url("/v1"));
  ASSERT_TRUE(client.complete(kMessages, 0.3f).ok());
  ASSERT_TRUE(client.complete(kMessages, 0.3f).ok());
  const LlmClient copy = client;  // copies share the pool
  ASSERT_TRUE(copy.complete(kMessages, 0.3f).ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The remote port is the client's end of the TCP connection, so equal ports mean that the same
  // connection was used again.
  EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port);
  EXPECT_EQ(reqs[2].remote_port, reqs[0].remote_port);
}

// The client is const and shared by reference without a lock. Each of the 6 threads makes 5 calls,
// and all 30 must succeed. The threads are joined before the counter is read and before the client
// goes out of scope.
TEST_F(LlmClientTest, OneClientServesRequestsFromSeveralThreads) {
  server.set_fallback(testing::completion_reply("x"));
  const LlmClient client = make_client(server.url("/v1"));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) ok += client.complete(kMessages, 0.3f).ok() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

TEST_F(LlmClientTest, RedirectsAreFollowed) {
  // Status 307 requires the same method and body at the new place, where some other redirects
  // would allow a GET. The Location is a bare path and must be resolved against the URL of the
  // request.
  Reply moved = testing::json_reply("", 307);
  moved.headers.emplace_back("Location", "/v2/chat/completions");
  server.push(moved);
  server.push(testing::completion_reply("moved"));
  auto r = make_client(server.url("/v1")).complete(kMessages, 0.3f);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "moved");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v2/chat/completions");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, reqs[0].body);

  // The key is not handed to another host.
  server.clear_requests();
  Reply elsewhere = testing::json_reply("", 307);
  // This leads to the same server and port, but under the name localhost, and the difference in
  // host name is enough for the authorization header to be dropped. The request itself must still
  // go through.
  elsewhere.headers.emplace_back(
      "Location", "http://localhost:" + std::to_string(server.port()) + "/v3/chat/completions");
  server.push(elsewhere);
  server.push(testing::completion_reply("elsewhere"));
  ASSERT_TRUE(make_client(server.url("/v1")).complete(kMessages, 0.3f).ok());
  const auto hops = server.requests();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(hops[1].path, "/v3/chat/completions");
  EXPECT_FALSE(hops[1].header("authorization").has_value());

  server.clear_requests();
  // The handler redirects every request, so only the client's own limit on redirects ends the
  // loop.
  server.set_handler([](const testing::RecordedRequest&) {
    Reply loop = testing::json_reply("", 307);
    loop.headers.emplace_back("Location", "/again");
    return loop;
  });
  auto looped = make_client(server.url("/v1")).complete(kMessages, 0.3f);
  ASSERT_FALSE(looped.ok());
  EXPECT_THAT(looped.error(), StartsWith("Failed to call Ollama API: http error: "));
  EXPECT_EQ(server.request_count(), 11u);  // the first request and 10 redirects
}

// Restores one environment variable when it goes.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is copied, since the pointer from getenv need
  // not stay valid once the environment is changed.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // An empty old_ means that the variable was not set before, which is not the same as set to an
  // empty string, so it is removed again.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(LlmClientTest, ProxySettingsOfTheEnvironmentAreHonoured) {
  // The test server plays the proxy. setenv copies the text, so the temporary string may go at the
  // end of this line.
  ScopedEnv proxy("http_proxy", server.url("").c_str());
  // An exclusion list from the environment of whoever runs the tests could bypass the proxy, so
  // both spellings are removed for the length of the test.
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  server.push(testing::completion_reply("via proxy"));
  // Names under .invalid are reserved and do not resolve, so an answer can come only through the
  // proxy.
  auto r = make_client("http://chat.example.invalid/v1").complete(kMessages, 0.3f);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "via proxy");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("host"), "chat.example.invalid");
  // A request to a proxy may carry the full URL in its first line, so the path is looked for
  // inside it.
  EXPECT_THAT(reqs[0].path, HasSubstr("/v1/chat/completions"));
}

}  // namespace
}  // namespace vell
