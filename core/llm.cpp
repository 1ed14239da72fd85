/*
 * Talks to a chat-completion HTTP API through libcurl, either for one whole answer or for a stream
 * of pieces. Both calls first turn the messages into a fixed request (URL, headers, JSON body) and
 * then run it on a curl handle that draws on one shared connection pool. The blocking call parses
 * the collected body and retries rate-limit answers on a jittered exponential schedule. The
 * streaming call runs the transfer on a second thread, which parses server-sent events and passes
 * pieces through a queue to the calling thread, where the token callback runs. Failures travel as
 * Result values with a text that names the stage, and a stop token can end either call early.
 */
#include "core/llm.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "core/event_stream.h"

namespace vell {

namespace {

using json = nlohmann::json;

// The switch has no default; a value outside the enumerators falls through to the last return and
// is sent as "user".
const char* role_text(Role role) {
  switch (role) {
    case Role::System:
      return "system";
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
  }
  return "user";
}

}  // namespace

// Uses ordered_json so that the keys keep their insertion order, role before content, where plain
// json would sort them by name.
nlohmann::ordered_json to_request_message(const ChatMessage& message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["role"] = role_text(message.role);
  out["content"] = message.content;
  return out;
}

// ---------------------------------------------------------------------------
// Retry schedule

Backoff::Backoff(RetryPolicy policy)
    : policy_(std::move(policy)),
      start_(policy_.now ? policy_.now() : RetryPolicy::Clock::now()),
      interval_ns_(std::chrono::duration<double, std::nano>(policy_.initial_interval).count()),
      engine_(policy_.random ? 0 : std::random_device{}()) {}

// Gives the next wait, or nothing once that wait would end later than max_elapsed after
// construction. Each call also grows the interval, so call it once per failed attempt.
std::optional<std::chrono::nanoseconds> Backoff::next_wait() {
  const auto now = policy_.now ? policy_.now() : RetryPolicy::Clock::now();
  const double elapsed_ns = std::chrono::duration<double, std::nano>(now - start_).count();
  const double limit_ns = std::chrono::duration<double, std::nano>(policy_.max_elapsed).count();
  const double max_ns = std::chrono::duration<double, std::nano>(policy_.max_interval).count();

  // The hooks in the policy replace the clock and the random source when set, which makes the
  // schedule repeatable. The clamp keeps a hook's result outside 0 to 1 from stretching the jitter
  // range.
  double r =
      policy_.random ? policy_.random() : std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
  r = std::clamp(r, 0.0, 1.0);
  const double f = policy_.randomization_factor;
  // Spreads the wait evenly around the interval. With an interval of 1 s and a factor of 0.5, r =
  // 0 gives 0.5 s, r = 0.5 gives 1 s and r = 1 gives 1.5 s.
  const double wait_ns = interval_ns_ * (1.0 - f + 2.0 * f * r);
  // The cap applies to the interval and not to the jittered wait: with a maximum of 60 s and a
  // factor of 0.5, a single wait can still reach 90 s.
  interval_ns_ = std::min(interval_ns_ * policy_.multiplier, max_ns);

  // The planned wait counts towards the limit, so the caller gives up now instead of sleeping past
  // it. With a limit of 10 s, 8 s elapsed and a wait of 3 s, the result is nothing.
  if (elapsed_ns + wait_ns > limit_ns) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(wait_ns)));
}

// ---------------------------------------------------------------------------
// Wire format

namespace llm_wire {

namespace {

const char* kDeserialize = "failed to deserialize api response: ";

// Names the JSON type for error texts. Signed and unsigned integers share one name because the
// difference only reflects how the parser stored the number.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error deserialize_error(std::string_view cause) {
  return fail(std::string(kDeserialize) + std::string(cause));
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string reader_message(const std::exception& e) {
  // Cuts the bracketed prefix only when both its start and its closing "] " are found; other texts
  // pass through whole.
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const std::size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// Turns the exceptions of nlohmann's parser into an error Result, so that malformed input from the
// server does not unwind through the callers.
Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return deserialize_error(reader_message(e));
  }
}

// The JSON shapes the response checks ask for. kind_name and has_kind each switch over it without
// a default, so a new value needs a case in both.
enum class Kind { String, Unsigned, Array, Object };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "a string";
    case Kind::Unsigned:
      return "a non-negative integer";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

bool has_kind(const json& v, Kind kind) {
  switch (kind) {
    case Kind::String:
      return v.is_string();
    case Kind::Unsigned:
      // The parser stores an integer without a minus sign as unsigned, so 1700000000 passes, while
      // -1 and 1.0 are both refused.
      return v.is_number_unsigned();
    case Kind::Array:
      return v.is_array();
    case Kind::Object:
      return v.is_object();
  }
  return false;
}

// Builds texts such as "invalid type: null, expected a string at `id`". The path in where is
// supplied by the caller, since a JSON value does not know its own place in the document.
std::string wrong_type(const json& v, std::string_view where, Kind kind) {
  return "invalid type: " + type_name(v) + ", expected " + kind_name(kind) + " at `" +
         std::string(where) + "`";
}

// A required member of the given kind.
Result<const json*> member(const json& object, const char* key, Kind kind) {
  // The returned pointer refers into object, so the parsed document must outlive it. A member that
  // is present but null fails as a wrong type, not as a missing field.
  const auto it = object.find(key);
  if (it == object.end()) return deserialize_error(std::string("missing field `") + key + "`");
  if (!has_kind(*it, kind)) return deserialize_error(wrong_type(*it, key, kind));
  return &*it;
}

// An optional text member: absent or null gives nothing.
Result<std::optional<std::string>> optional_text(const json& object, const char* key,
                                                 std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return deserialize_error(wrong_type(*it, where, Kind::String));
  return std::optional<std::string>(it->get<std::string>());
}

// Both the response and the chunk: id, object, created, model, choices; each
// choice holds an object under `inner` ("message" or "delta") whose "content"
// is a string, null or absent. Returns the first choice's content.
Result<std::optional<std::string>> parse_choices_object(std::string_view text, const char* what,
                                                        const char* inner) {
  auto parsed = parse_json(text);
  if (!parsed) return std::move(parsed).take_error();
  const json& root = *parsed;
  if (!root.is_object()) {
    return deserialize_error("invalid type: " + type_name(root) + ", expected " + what);
  }
  // These four values are checked and then dropped. They serve as a test that the server really
  // sent the expected kind of object, so an answer lacking one of them is refused even if it holds
  // content.
  for (const auto& [key, kind] :
       {std::pair{"id", Kind::String}, std::pair{"object", Kind::String},
        std::pair{"created", Kind::Unsigned}, std::pair{"model", Kind::String}}) {
    auto m = member(root, key, kind);
    if (!m) return std::move(m).take_error();
  }
  auto choices = member(root, "choices", Kind::Array);
  if (!choices) return std::move(choices).take_error();

  std::optional<std::string> first;
  std::size_t index = 0;
  // Walks through every choice although only the first one's content is returned, so a malformed
  // later choice fails the whole parse. An empty array skips the loop and gives no content, which
  // is not an error here.
  for (const json& choice : **choices) {
    const std::string where = "choices[" + std::to_string(index) + "]";
    if (!choice.is_object()) return deserialize_error(wrong_type(choice, where, Kind::Object));
    const auto body = choice.find(inner);
    if (body == choice.end()) {
      return deserialize_error("missing field `" + std::string(inner) + "` at `" + where + "`");
    }
    if (!body->is_object()) {
      return deserialize_error(wrong_type(*body, where + "." + inner, Kind::Object));
    }
    auto content = optional_text(*body, "content", where + "." + inner + ".content");
    if (!content) return std::move(content).take_error();
    if (index == 0) first = std::move(*content);
    ++index;
  }
  return first;
}

}  // namespace

// to_chars without a precision writes the shortest text that reads back as the same float,
// independent of the locale: 0.7f becomes "0.7", where widening to double first would give
// 0.699999988079071.
std::string format_float(float value) {
  if (!std::isfinite(value)) return "null";  // JSON has no NaN or infinity
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc()) return "null";
  return std::string(buf.data(), end);
}

// Serializes the request in a fixed key order: messages, model, stream when asked for,
// temperature. Text that is not valid UTF-8 does not throw, because the dump is told to put
// replacement characters in its place.
std::string request_body(const std::vector<ChatMessage>& messages, std::string_view model,
                         bool stream, float temperature) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ChatMessage& m : messages) list.push_back(to_request_message(m));
  body["messages"] = std::move(list);
  body["model"] = std::string(model);
  if (stream) body["stream"] = true;
  // The temperature is spliced in by hand: a float widened to double would be
  // written with all the digits of the double.
  std::string out = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Drops the closing brace so that one more member can follow. The leading comma is right because
  // messages and model are always present: {"messages":[],"model":"m"} becomes
  // {"messages":[],"model":"m","temperature":0.7}.
  out.pop_back();
  out += ",\"temperature\":";
  out += format_float(temperature);
  out += '}';
  return out;
}

// Gives nothing when the first choice has null or absent content or there is no choice at all;
// complete turns that into its own error, while an empty string counts as content.
Result<std::optional<std::string>> parse_completion(std::string_view body) {
  return parse_choices_object(body, "a chat completion object", "message");
}

// Gives nothing for a chunk whose delta has no content, for example one that only carries the
// role. The stream reader skips such a chunk and carries on.
Result<std::optional<std::string>> parse_chunk(std::string_view data) {
  return parse_choices_object(data, "a chat completion chunk object", "delta");
}

// Reads an error answer into a type, which complete needs for its retry decision, and one display
// text. Only message is required inside error; type, param and code may be absent or null.
Result<ApiError> parse_api_error(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::move(parsed).take_error();
  const json& root = *parsed;
  if (!root.is_object()) {
    return deserialize_error("invalid type: " + type_name(root) + ", expected an error object");
  }
  auto error = member(root, "error", Kind::Object);
  if (!error) return std::move(error).take_error();
  const json& e = **error;
  auto message = member(e, "message", Kind::String);
  if (!message) return std::move(message).take_error();
  auto type = optional_text(e, "type", "error.type");
  if (!type) return std::move(type).take_error();
  auto param = optional_text(e, "param", "error.param");
  if (!param) return std::move(param).take_error();
  // Some servers send the code as a number.
  std::optional<std::string> code;
  if (const auto it = e.find("code"); it != e.end() && !it->is_null()) {
    if (it->is_string()) {
      code = it->get<std::string>();
    } else if (it->is_number_integer()) {
      code = it->dump();
    } else {
      return deserialize_error(wrong_type(*it, "error.code", Kind::String));
    }
  }

  // Joins the parts that are present. Type "invalid_request_error", message "Bad model", param
  // "model" and code 404 give "invalid_request_error: Bad model (param: model) (code: 404)"; with
  // the message alone the text is just "Bad model".
  ApiError out;
  out.type = *type;
  if (*type) out.text = **type + ": ";
  out.text += (*message)->get<std::string>();
  if (*param) out.text += " (param: " + **param + ")";
  if (code) out.text += " (code: " + *code + ")";
  return out;
}

}  // namespace llm_wire

// ---------------------------------------------------------------------------
// HTTP

namespace {

// Global curl setup runs once per process. Its result is kept next to the flag so that later
// create calls also see a failed setup, although they no longer run it.
std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

// The three deleters let unique_ptr own curl's C objects, so each early return below releases
// them. unique_ptr does not call a deleter for a null pointer.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Fixed phrases by status code; nullptr for a code not listed, in which case status_text falls
// back to the phrase the server sent.
const char* reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

// Compares without regard to ASCII case only, so the result does not depend on the process locale,
// as it could with tolower.
bool iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Strips line endings at the back as well, because curl hands header lines over with their CR LF.
// The result is a view into the same bytes and lives only as long as they do.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A header value shown in an error: in double quotes, other bytes escaped.
std::string quote_header_value(std::string_view value) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if ((c >= 0x20 && c < 0x7F) || c == '\t') {
      out += ch;
    } else {
      out += "\\x";
      // Bytes below 0x10 are written with a single hex digit: 0x01 appears as \x1, 0xE9 as \xe9.
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out += '"';
  return out;
}

// Ignores parameters after the first semicolon, so "text/event-stream; charset=utf-8" is accepted.
// Without a semicolon find gives npos and substr takes the whole value.
bool is_event_stream(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  return iequals(trim_ows(essence), "text/event-stream");
}

// Status line and Content-Type of the last response (redirects and interim
// responses come before it).
struct HeaderCapture {
  std::string reason;
  // Empty until a Content-Type line has been seen, which keeps an absent header apart from one
  // with an empty value.
  std::optional<std::string> content_type;
};

// Curl calls this once per header line, for every response of the transfer. A status line starts a
// new response and clears what the previous one left, so a redirect's Content-Type cannot be
// mistaken for the final one's. Returning anything but the full byte count would abort the
// transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* capture = static_cast<HeaderCapture*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    capture->reason.clear();
    capture->content_type.reset();
    // "HTTP/1.1 404 Not Found"
    const std::size_t code = line.find(' ');
    if (code != std::string_view::npos) {
      const std::size_t reason = line.find(' ', code + 1);
      // Takes what follows the second space. A status line without a phrase, as with HTTP/2,
      // leaves the reason empty.
      if (reason != std::string_view::npos) capture->reason = trim_ows(line.substr(reason + 1));
    }
    return size * count;
  }
  const std::size_t colon = line.find(':');
  // Within one response the first Content-Type wins; a repeated header is ignored.
  if (colon != std::string_view::npos && !capture->content_type &&
      iequals(line.substr(0, colon), "content-type")) {
    capture->content_type = std::string(trim_ows(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string status_text(long status, const HeaderCapture& headers) {
  std::string out = std::to_string(status);
  if (const char* phrase = reason_phrase(status)) {
    out += ' ';
    out += phrase;
  } else if (!headers.reason.empty()) {
    out += ' ';
    out += headers.reason;
  }
  return out;
}

}  // namespace

// State shared by the requests of one client. Curl keeps a raw pointer to this object for the lock
// callbacks, so its address must not change: copying is deleted, which also rules out moving, and
// create puts it on the heap.
struct LlmClient::Client {
  std::string base_url;
  std::string api_key;
  RetryPolicy retry;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl's own enum. Mutable because the callbacks
  // reach the object through a const pointer.
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    // Runs before the members are destroyed, so the mutexes still exist should the cleanup call
    // the lock functions. Easy handles that use the share have to be gone by then.
    if (share) curl_share_cleanup(share);
  }

  // The access mode is ignored: shared and exclusive requests both take the plain mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<const Client*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<const Client*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Everything of one request that is fixed before it is sent.
  struct Prepared {
    UrlHandle url;
    HeaderList headers;
    std::string body;
  };

  // Fails with the text of what cannot be built (the URL, a header value).
  Result<Prepared> prepare(const std::vector<ChatMessage>& messages, std::string_view model,
                           bool stream, float temperature) const {
    Prepared p;
    p.url.reset(curl_url());
    if (!p.url) return fail("out of memory");
    const std::string url = base_url + "/chat/completions";
    // c_str() would end at an embedded NUL, and curl would quietly use a shorter URL than the one
    // configured.
    if (url.find('\0') != std::string::npos) return fail("invalid URL: it holds a NUL character");
    if (const CURLUcode rc = curl_url_set(p.url.get(), CURLUPART_URL, url.c_str(), 0)) {
      return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
    }
    // Parsing alone accepts other schemes curl knows, such as ftp, so the scheme is checked here
    // as well. Curl allocates the string, hence the free before the return.
    char* scheme = nullptr;
    if (curl_url_get(p.url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      const bool web = iequals(scheme, "http") || iequals(scheme, "https");
      curl_free(scheme);
      if (!web) return fail("invalid URL: the scheme is not http or https");
    }
    // A control character would end the header line early.
    if (std::any_of(api_key.begin(), api_key.end(), [](char ch) {
          const auto c = static_cast<unsigned char>(ch);
          return (c < 0x20 && c != '\t') || c == 0x7F;
        })) {
      return fail("invalid API key: it holds a character not allowed in a header value");
    }

    // Curl adds some headers by itself; a line with a name and nothing after the colon tells it to
    // leave that header out.
    const std::string lines[] = {
        "authorization: Bearer " + api_key,
        "openai-beta: assistants=v2",
        "content-type: application/json",
        stream ? "accept: text/event-stream" : "accept: */*",
        "Expect:",  // no 100-continue round trip
    };
    for (const std::string& line : lines) {
      // curl_slist_append returns the same head for a list that already has entries, so the old
      // pointer is released before reset; a plain reset would free the list just extended. On
      // failure the old list is still owned by p and is freed with it.
      curl_slist* next = curl_slist_append(p.headers.get(), line.c_str());
      if (!next) return fail("out of memory");
      p.headers.release();
      p.headers.reset(next);
    }
    p.body = llm_wire::request_body(messages, model, stream, temperature);
    return p;
  }

  // Builds a handle that borrows from p: curl copies neither the body nor the header list, so p
  // must outlive the handle. The same holds for error_buffer, which needs CURL_ERROR_SIZE bytes.
  // Callers set the write and header callbacks themselves.
  EasyHandle easy(const Prepared& p, char* error_buffer) const {
    EasyHandle h(curl_easy_init());
    if (!h) return h;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_CURLU, p.url.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, p.headers.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, p.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body.size()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // several threads may send at once
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    // An empty buffer tells transport_message that curl left no detail, so that it uses the
    // generic text for the code.
    error_buffer[0] = '\0';
    return h;
  }

  // Runs one transfer to its end or until `stop` is requested. A stop wakes the
  // transfer's wait at once; curl_easy_perform would notice it only at its next
  // progress call, up to a second later.
  static CURLcode perform(CURL* easy, const std::stop_token& stop) {
    // Without a possible stop there is nothing to wake up for, and the simpler blocking call does.
    if (!stop.stop_possible()) return curl_easy_perform(easy);
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    // The result that stands if the loop ends because of a stop, before the transfer has reported
    // one of its own.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      curl_multi_cleanup(multi);
      return CURLE_OUT_OF_MEMORY;
    }
    {
      // The inner block ends the callback's life before the multi handle is cleaned up. The
      // callback's destructor waits for a call running on another thread, so no wake-up can reach
      // a freed handle.
      std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
      int running = 1;
      while (!stop.stop_requested()) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
          result = CURLE_OUT_OF_MEMORY;
          break;
        }
        if (running == 0) {
          int left = 0;
          while (CURLMsg* m = curl_multi_info_read(multi, &left))
            if (m->msg == CURLMSG_DONE) result = m->data.result;
          break;
        }
        // Sleeps until there is socket activity, a wake-up or one second has passed. A wake-up
        // sent just before the poll is not lost: curl then lets the next poll return at once.
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
          result = CURLE_OUT_OF_MEMORY;
          break;
        }
      }
    }
    // The easy handle must leave the multi handle before cleanup; it still belongs to the caller,
    // who reads the status code from it.
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return result;
  }

  static std::string transport_message(CURLcode rc, const char* error_buffer) {
    return error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
  }
};

Result<LlmClient> LlmClient::create(LlmConfig config, RetryPolicy retry) {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init != CURLE_OK) return fail(curl_easy_strerror(g_curl_init));

  auto client = std::make_shared<Client>();
  client->base_url = config.base_url;
  client->api_key = config.api_key;
  client->retry = std::move(retry);
  client->share = curl_share_init();
  if (!client->share) return fail("failed to set up the HTTP connection pool");
  // One pool of connections (and DNS and TLS sessions) for every request of
  // this client, whichever thread sends it.
  curl_share_setopt(client->share, CURLSHOPT_LOCKFUNC, &Client::lock);
  // The lock functions and their user pointer are set before any data is marked as shared, so that
  // sharing never starts without them. If a step fails, the shared_ptr destroys the client and its
  // share handle with it.
  curl_share_setopt(client->share, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
  curl_share_setopt(client->share, CURLSHOPT_USERDATA, client.get());
  for (const curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const CURLSHcode rc = curl_share_setopt(client->share, CURLSHOPT_SHARE, data)) {
      return fail(curl_share_strerror(rc));
    }
  }
  return LlmClient(std::move(config), std::move(client));
}

// ---------------------------------------------------------------------------
// complete

namespace {

const char* kCallFailed = "Failed to call Ollama API: ";
const char* kStopped = "stopped";

}  // namespace

// Sends the request until there is an answer that is not worth retrying. Only status 429 is
// repeated; transport errors, unreadable bodies and other statuses end the call at once. A stop
// gives an error, not a partial answer.
Result<std::string> LlmClient::complete(const std::vector<ChatMessage>& messages, float temperature,
                                        std::stop_token stop) const {
  auto prepared = client_->prepare(messages, config_.model, false, temperature);
  if (!prepared) return fail(kCallFailed + std::string("http error: ") + prepared.error());

  const RetryPolicy& policy = client_->retry;
  std::optional<Backoff> backoff;
  for (;;) {
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    EasyHandle h = client_->easy(*prepared, error_buffer.data());
    if (!h) return fail(kCallFailed + std::string("http error: out of memory"));
    // Created on the first pass and kept over the retries, so the elapsed time covers all attempts
    // and the interval keeps growing.
    if (!backoff) backoff.emplace(policy);

    std::string body;
    HeaderCapture headers;
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &headers);
    const CURLcode rc = Client::perform(h.get(), stop);
    // Checked before rc, since a stopped transfer also returns an error code and would otherwise
    // be reported as an HTTP failure.
    if (stop.stop_requested()) return fail(kCallFailed + std::string(kStopped));
    if (rc != CURLE_OK) {
      return fail(kCallFailed + std::string("http error: ") +
                  Client::transport_message(rc, error_buffer.data()));
    }
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    h.reset();  // hands the connection back to the pool before any wait

    if (status >= 200 && status < 300) {
      auto content = llm_wire::parse_completion(body);
      if (!content) return fail(kCallFailed + content.error());
      if (!*content) return fail("No content in Ollama response");
      return std::move(**content);
    }
    auto error = llm_wire::parse_api_error(body);
    if (!error) return fail(kCallFailed + error.error());
    // An exhausted quota also arrives as 429, but waiting does not cure it, so it is reported
    // directly. When the schedule gives no further wait, control falls through to the return below
    // with the server's text.
    if (status == 429 && error->type != std::optional<std::string>("insufficient_quota")) {
      if (const auto wait = backoff->next_wait()) {
        if (policy.sleep) {
          policy.sleep(*wait);
        } else {
          std::mutex m;
          std::condition_variable_any woken;
          std::unique_lock lock(m);
          // The predicate is always false, so spurious wake-ups do not shorten the wait: it ends
          // after the full time or as soon as stop is requested. A sleep hook runs to its end, and
          // the stop is seen after it.
          woken.wait_for(lock, stop, *wait, [] { return false; });
        }
        if (stop.stop_requested()) return fail(kCallFailed + std::string(kStopped));
        continue;
      }
    }
    return fail(kCallFailed + error->text);
  }
}

// ---------------------------------------------------------------------------
// chat_stream

namespace {

const char* kStreamFailed = "stream failed: ";

struct StreamItem {
  bool error = false;
  std::string text;  // a content piece, or the cause of the error
};

// Unbounded: the reader never waits for the caller.
struct StreamQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<StreamItem> items;
  bool closed = false;
  bool waiting = false;  // the caller sleeps on `ready`

  // Hands over a whole batch under one lock and leaves the vector empty for reuse. Skipping the
  // notification loses nothing: waiting is changed under the same mutex, and a caller about to
  // sleep first checks items under it.
  void push(std::vector<StreamItem>& batch) {
    if (batch.empty()) return;
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      for (StreamItem& item : batch) items.push_back(std::move(item));
      wake = waiting;
    }
    batch.clear();
    if (wake) ready.notify_one();  // a caller still busy with pieces needs no wake-up call
  }
  // Ends the stream. Items already queued stay readable, since the caller leaves only when the
  // queue is both closed and empty.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_one();
  }
};

// Lives on the reader thread for the time of one transfer.
struct StreamReader {
  StreamReader(StreamQueue& q, std::stop_token s, CURL* e)
      : queue(q), stop(std::move(s)), easy(e) {}

  StreamQueue& queue;
  std::stop_token stop;
  CURL* easy;
  HeaderCapture headers;
  bool checked = false;  // status and content type accepted
  bool stopped = false;  // an error was handed over
  bool done = false;     // "[DONE]" arrived
  EventStreamParser parser;
  std::vector<ServerSentEvent> events;
  std::vector<StreamItem> batch;

  // The error goes to the end of the current batch, so content parsed before it still reaches the
  // caller first.
  void push_error(std::string text) {
    batch.push_back({true, std::move(text)});
    queue.push(batch);
    stopped = true;
  }

  // Status 200 and an event-stream content type, else the error item.
  bool check_response() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Stricter than the blocking call, which accepts any 2xx status. The body of a refused answer
    // is not read, and no retry follows.
    if (status != 200) {
      push_error(kStreamFailed + ("Invalid status code: " + status_text(status, headers)));
      return false;
    }
    const std::string type = headers.content_type.value_or("");
    if (!is_event_stream(type)) {
      push_error(kStreamFailed + ("Invalid header value: " + quote_header_value(type)));
      return false;
    }
    checked = true;
    return true;
  }

  // False stops the transfer.
  bool take(std::string_view bytes) {
    if (stop.stop_requested()) return false;
    if (!checked && !check_response()) return false;
    events.clear();
    parser.feed(bytes, events);
    for (const ServerSentEvent& ev : events) {
      if (ev.data == "[DONE]") {
        // Content events may precede the end marker in the same piece of data, so the batch is
        // handed over before leaving. Events after the marker are dropped.
        queue.push(batch);
        done = true;
        return false;
      }
      auto content = llm_wire::parse_chunk(ev.data);
      if (!content) {
        push_error(content.error());
        return false;
      }
      if (*content) batch.push_back({false, std::move(**content)});
    }
    queue.push(batch);
    return true;
  }

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    if (static_cast<StreamReader*>(user)->take(std::string_view(data, n))) return n;
#ifdef CURL_WRITEFUNC_ERROR
    return CURL_WRITEFUNC_ERROR;
#else
    // Any count other than n makes curl abort. Zero serves for non-empty data, but for n == 0 it
    // would mean success, hence 1.
    return n == 0 ? 1 : 0;
#endif
  }
};

}  // namespace

// Returns the joined pieces after calling on_token for each on the calling thread. The stream must
// finish with its end marker; otherwise the call fails even if pieces were already delivered. A
// stop is no failure here and returns the answer so far.
Result<std::string> LlmClient::chat_stream(const std::vector<ChatMessage>& messages,
                                           float temperature, const TokenCallback& on_token,
                                           std::stop_token stop) const {
  static const std::string kStartFailed = "Failed to start streaming from Ollama: ";
  static const std::string kStreamError = "Error in streaming response: ";

  auto prepared = client_->prepare(messages, config_.model, true, temperature);
  if (!prepared) return fail(kStartFailed + prepared.error());

  StreamQueue queue;
  // The reader stops when the caller asks, and when this call ends first.
  std::stop_source reading;
  const std::stop_callback forward(stop, [&reading] { reading.request_stop(); });
  std::shared_ptr<const Client> client = client_;
  const Client::Prepared& request = *prepared;

  // Runs on the reader thread. The references to queue and request stay valid because the thread
  // is joined before either is destroyed. Each path has to close the queue, or the caller would
  // wait forever.
  auto read = [&queue, token = reading.get_token(), client, &request] {
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    EasyHandle h = client->easy(request, error_buffer.data());
    if (!h) {
      std::vector<StreamItem> batch{{true, kStreamFailed + std::string("out of memory")}};
      queue.push(batch);
      queue.close();
      return;
    }
    StreamReader reader(queue, token, h.get());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &StreamReader::on_data);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reader);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &reader.headers);
    const CURLcode rc = Client::perform(h.get(), token);
    // Ending the transfer from the write callback makes curl report a write error. The flags tell
    // such a deliberate end from a real failure, so that nothing is added after the end marker or
    // an earlier error.
    if (!reader.done && !reader.stopped && !token.stop_requested()) {
      if (rc != CURLE_OK) {
        reader.push_error(kStreamFailed + Client::transport_message(rc, error_buffer.data()));
      } else if (reader.checked || reader.check_response()) {
        // A body-less answer never reached the write callback: checked here.
        reader.push_error(kStreamFailed + std::string("Stream ended"));
      }
    }
    queue.close();
  };

  std::thread reader;
  try {
    // Starting a thread can throw. The guard that joins comes only after this point, because
    // joining a thread that never started would throw as well.
    reader = std::thread(read);
  } catch (const std::exception& e) {
    return fail(kStartFailed + e.what());
  }
  // Whatever way this call ends, the reader is told to stop and waited for.
  struct Join {
    std::thread& thread;
    std::stop_source& reading;
    ~Join() {
      // The stop must come before the join, or leaving early would wait for the server to finish.
      // This also covers an exception thrown by on_token.
      reading.request_stop();
      thread.join();
    }
  } join{reader, reading};

  std::string answer;
  std::deque<StreamItem> taken;
  for (;;) {
    {
      std::unique_lock lock(queue.mutex);
      queue.waiting = true;
      queue.ready.wait(lock, [&] { return !queue.items.empty() || queue.closed; });
      queue.waiting = false;
      if (queue.items.empty()) break;  // closed and drained
      // Takes all queued items in one swap, so on_token runs without the lock and a slow callback
      // does not hold up the reader.
      taken.swap(queue.items);
    }
    for (StreamItem& item : taken) {
      // Asked to stop: the answer is what was handed on so far.
      if (stop.stop_requested()) return answer;
      if (item.error) return fail(kStreamError + item.text);
      answer += item.text;
      if (on_token) on_token(item.text);
    }
    // The next swap puts this deque into the queue, so it must be empty by then or old pieces
    // would be delivered twice.
    taken.clear();
  }
  return answer;
}

}  // namespace vell
