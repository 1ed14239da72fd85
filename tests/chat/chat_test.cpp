/*
 * Drives chat turns against a scripted local server and checks two things: the requests a turn
 * sent and the state the conversation is left in. Most tests queue replies in the order a turn
 * asks for them, which is a summary if a compaction is due, then the streamed answer, then a title
 * if there is none yet. A missing or surplus request therefore shows up in the request count.
 * Summary files go below a temporary directory made for each test, and failing or stopped turns
 * are checked for what they leave behind.
 */
#include "core/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/chat_server.h"

namespace vell {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::ChatServer;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// The expected texts are written out here rather than taken from the code under test, so a change
// to a prompt there fails the comparisons below.
const std::string kSummaryPrompt =
    "以下の会話を3〜5文で簡潔に要約してください。重要な事実・決定事項・文脈を保持してください。\n"
    "\n";
const std::string kTitlePrompt =
    "以下のメッセージから会話タイトルを10文字以内で生成してください。タイトルのみ返してください。"
    "\n\n";
const std::string kSummaryIntro = "これまでの会話の要約:\n\n";
const std::string kContextIntro = "以下のコンテキストを参考に回答してください。\n\n";

// Sets just the path, content and score, the three values that show up in the context text.
SearchResult hit(std::string path, std::string content, float score) {
  SearchResult r;
  r.chunk.file_path = std::move(path);
  r.chunk.content = std::move(content);
  r.score = score;
  return r;
}

// (role, content) of every message a request carried.
std::vector<std::pair<std::string, std::string>> sent(const testing::RecordedRequest& request) {
  // at() throws on a missing key, so a body without messages fails the test instead of passing as
  // an empty list.
  std::vector<std::pair<std::string, std::string>> out;
  const auto body = nlohmann::json::parse(request.body);
  for (const auto& m : body.at("messages")) out.emplace_back(m.at("role"), m.at("content"));
  return out;
}

// Looks for the key and not its value: a request that is not streamed has to leave "stream" out
// altogether, since "stream": false would count as streamed here.
bool streamed(const testing::RecordedRequest& request) {
  return nlohmann::json::parse(request.body).contains("stream");
}

double temperature(const testing::RecordedRequest& request) {
  return nlohmann::json::parse(request.body).at("temperature").get<double>();
}

// A conversation of `exchanges` question/answer pairs q1/a1, q2/a2, ...
Conversation with_exchanges(int exchanges, std::optional<std::string> title = "T") {
  Conversation c = Conversation::create("20240101_120000");
  for (int i = 1; i <= exchanges; ++i) {
    c.messages.push_back({"user", "q" + std::to_string(i), "1700000000"});
    c.messages.push_back({"assistant", "a" + std::to_string(i), "1700000001"});
  }
  // The default title "T" keeps a turn from asking the server for one; tests that want the title
  // request pass std::nullopt.
  c.title = std::move(title);
  // Ends up in the summary file's name, as in 20240101_120000_1700000001.md.
  c.updated_at = "1700000001";
  return c;
}

// Reads in binary mode, so the comparisons see the file's exact bytes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ChatTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the string
    // holds the real path only after the call.
    std::string pattern = (fs::temp_directory_path() / "vell-chat-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // `max_turns` is the number of user messages a conversation may hold before a turn compacts it,
  // and `keep` the number of question/answer pairs a compaction spares. An empty `summary_dir`
  // stands for "summaries" below the test's root.
  ChatSession session(Conversation conversation, std::uint64_t max_turns, std::uint64_t keep,
                      bool auto_save = false, fs::path summary_dir = {}) {
    ConversationConfig config;
    config.max_history_turns = max_turns;
    config.summary_keep_recent = keep;
    config.auto_save_summary = auto_save;
    config.summary_dir = (summary_dir.empty() ? root / "summaries" : summary_dir).string();
    config.history_dir = (root / "history").string();
    auto llm = LlmClient::create(LlmConfig{server.url("/v1"), "llama3", "key"});
    // ASSERT_TRUE would not compile here, because it returns without a value and this function has
    // to return a session.
    EXPECT_TRUE(llm.ok());
    return ChatSession(std::move(conversation), config, std::move(llm).value());
  }

  // Runs one turn without a stop token. The pieces are cleared first, so `tokens` afterwards holds
  // those of this turn alone, also when it failed halfway.
  Result<std::string> run(ChatSession& s, std::string_view question,
                          const std::vector<SearchResult>& hits = {}) {
    tokens.clear();
    return s.chat(question, hits, SYSTEM_PROMPT,
                  [this](const std::string& piece) { tokens.push_back(piece); });
  }

  ChatServer server;
  fs::path root;
  std::vector<std::string> tokens;
};

TEST(PromptPieces, SystemPromptIsTheFixedText) {
  EXPECT_EQ(SYSTEM_PROMPT,
            "You are a helpful assistant. Answer the user's question based on the provided "
            "context. If the context doesn't contain relevant information, say so honestly.");
  EXPECT_EQ(SYSTEM_PROMPT.size(), 156u);
}

// The score is rounded from the binary value of the float, not from the decimal in the source:
// 0.835f lies just below 0.835 and gives 0.83, while 0.845f lies just above 0.845 and gives 0.85.
TEST(PromptPieces, BuildContextNumbersHitsAndRoundsScoresFromTheFloat) {
  EXPECT_EQ(build_context({}), "");
  EXPECT_EQ(
      build_context({hit("/a.txt", "alpha", 0.835f), hit("/b 日本.md", "beta\nmore", 0.845f)}),
      "[1] (source: /a.txt, score: 0.83)\nalpha\n\n---\n\n"
      "[2] (source: /b 日本.md, score: 0.85)\nbeta\nmore");
  // 0.005f is slightly less than 0.005 and so rounds down to 0.00. A small negative score keeps
  // its sign as -0.00.
  const struct {
    float score;
    const char* text;
  } scores[] = {{1.0f, "1.00"}, {-0.4567f, "-0.46"}, {0.005f, "0.00"},
                {0.0f, "0.00"}, {0.999f, "1.00"},    {-0.001f, "-0.00"}};
  for (const auto& s : scores) {
    EXPECT_EQ(build_context({hit("f", "c", s.score)}),
              std::string("[1] (source: f, score: ") + s.text + ")\nc")
        << s.score;
  }
}

// The context travels as a user message right after the system prompt and ahead of the history. An
// empty one adds no message at all, rather than the intro with nothing behind it.
TEST(PromptPieces, BuildMessagesPutsTheContextFirstOnlyWhenThereIsOne) {
  const std::vector<ChatMessage> history = {{"s", Role::System}, {"h", Role::Assistant}};
  EXPECT_EQ(
      build_messages("P", "", history, "Q"),
      (std::vector<ChatMessage>{
          {"P", Role::System}, {"s", Role::System}, {"h", Role::Assistant}, {"Q", Role::User}}));
  EXPECT_EQ(build_messages("P", "C", {}, "Q"),
            (std::vector<ChatMessage>{
                {"P", Role::System}, {kContextIntro + "C", Role::User}, {"Q", Role::User}}));
}

// A new conversation has no title, so its first turn makes two requests: the streamed answer, then
// the title.
TEST_F(ChatTurnTest, FirstTurnStreamsTheAnswerRecordsItAndAsksForATitle) {
  server.push(testing::stream_reply({"An", "swer"}));
  // The blanks and the line end around the title must be gone from the stored one.
  server.push(testing::completion_reply("  タイトル\n"));
  ChatSession s = session(Conversation::create("s1"), 10, 2);
  const std::vector<SearchResult> hits = {hit("/doc.txt", "text", 0.5f)};

  auto answer = run(s, "質問?", hits);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "Answer");
  EXPECT_EQ(tokens, (std::vector<std::string>{"An", "swer"}));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(streamed(reqs[0]));
  EXPECT_DOUBLE_EQ(temperature(reqs[0]), 0.7);
  EXPECT_THAT(sent(reqs[0]), ElementsAre(Pair("system", std::string(SYSTEM_PROMPT)),
                                         Pair("user", kContextIntro + build_context(hits)),
                                         Pair("user", "質問?")));
  EXPECT_FALSE(streamed(reqs[1]));
  EXPECT_DOUBLE_EQ(temperature(reqs[1]), 0.3);
  // The title is asked for with the question alone: no system prompt, no context and no answer.
  EXPECT_THAT(sent(reqs[1]), ElementsAre(Pair("user", kTitlePrompt + "質問?")));

  const Conversation& c = s.conversation;
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[0].role, "user");
  EXPECT_EQ(c.messages[0].content, "質問?");
  EXPECT_EQ(c.messages[1].role, "assistant");
  EXPECT_EQ(c.messages[1].content, "Answer");
  EXPECT_FALSE(c.messages[1].created_at.empty());
  EXPECT_EQ(c.title, "タイトル");
  EXPECT_FALSE(c.summary.has_value());
}

// The user messages are counted before the new question joins them, and a compaction needs more
// than the limit: 3 > 3 is false, 4 > 3 is true.
TEST_F(ChatTurnTest, CompactsWhenUserMessagesExceedTheLimit) {
  // Three user messages with a limit of 3: no compaction.
  server.push(testing::stream_reply({"ok"}));
  ChatSession at_limit = session(with_exchanges(3), 3, 1);
  ASSERT_TRUE(run(at_limit, "q4").ok());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(sent(server.requests()[0]).size(), 8u);  // prompt, six messages, question
  EXPECT_EQ(at_limit.conversation.messages.size(), 8u);

  // Four: the first six of eight messages are summarised, the last two kept.
  server.clear_requests();
  // The summary is asked for before the answer, so its reply has to be queued first.
  server.push(testing::completion_reply("SUM"));
  server.push(testing::stream_reply({"ok"}));
  const Conversation original = with_exchanges(4);
  // Keeping 1 turn spares 2 of the 8 messages, so q1 to a3 go into the summary and q4 and a4 stay.
  ChatSession over = session(original, 3, 1);
  const std::vector<SearchResult> hits = {hit("/f", "c", 0.9f)};
  auto answer = run(over, "q5", hits);
  ASSERT_TRUE(answer.ok()) << answer.error();

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the title exists already
  EXPECT_FALSE(streamed(reqs[0]));
  EXPECT_DOUBLE_EQ(temperature(reqs[0]), 0.3);
  // The transcript is one "role: content" line per message, with no line end after the last.
  EXPECT_THAT(
      sent(reqs[0]),
      ElementsAre(Pair("user", kSummaryPrompt + "user: q1\nassistant: a1\nuser: q2\nassistant: a2\n"
                                                "user: q3\nassistant: a3")));
  // The summary takes the place of the removed messages: it follows the context and precedes the
  // messages that were kept.
  EXPECT_THAT(sent(reqs[1]), ElementsAre(Pair("system", std::string(SYSTEM_PROMPT)),
                                         Pair("user", kContextIntro + build_context(hits)),
                                         Pair("system", kSummaryIntro + "SUM"), Pair("user", "q4"),
                                         Pair("assistant", "a4"), Pair("user", "q5")));

  const Conversation& c = over.conversation;
  EXPECT_EQ(c.summary, "SUM");
  EXPECT_EQ(c.title, "T");
  // Two kept messages plus the new question and its answer.
  ASSERT_EQ(c.messages.size(), 4u);
  EXPECT_EQ(c.messages[0].content, "q4");
  EXPECT_EQ(c.messages[1].content, "a4");
  EXPECT_EQ(c.messages[2].content, "q5");
  EXPECT_EQ(c.messages[3].content, "ok");
  EXPECT_EQ(c.created_at, original.created_at);
}

// With no turn kept, all four messages go into the summary and q3 becomes the only user message.
// As the title is still missing, the conversation looks like a first turn again and a title is
// asked for.
TEST_F(ChatTurnTest, KeepingNoTurnsSummarisesEverythingAndAsksForTheTitleAgain) {
  server.push(testing::completion_reply("SUM"));
  server.push(testing::stream_reply({"ok"}));
  server.push(testing::completion_reply("Title"));
  ChatSession s = session(with_exchanges(2, std::nullopt), 1, 0);
  ASSERT_TRUE(run(s, "q3").ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(sent(reqs[0]),
              ElementsAre(Pair("user", kSummaryPrompt + "user: q1\nassistant: a1\nuser: q2\n"
                                                        "assistant: a2")));
  EXPECT_THAT(sent(reqs[1]),
              ElementsAre(Pair("system", std::string(SYSTEM_PROMPT)),
                          Pair("system", kSummaryIntro + "SUM"), Pair("user", "q3")));
  EXPECT_THAT(sent(reqs[2]), ElementsAre(Pair("user", kTitlePrompt + "q3")));
  EXPECT_EQ(s.conversation.messages.size(), 2u);
  EXPECT_EQ(s.conversation.title, "Title");
}

// The limit is exceeded (2 > 1), but keeping 5 turns would spare 10 messages and there are only 4.
// Nothing is left to summarise, so neither a request nor a summary directory may come of it, even
// with saving turned on.
TEST_F(ChatTurnTest, NothingIsCompactedWhenTheConversationHoldsNoMoreThanItKeeps) {
  server.push(testing::stream_reply({"ok"}));
  ChatSession s = session(with_exchanges(2), 1, 5, /*auto_save=*/true);
  ASSERT_TRUE(run(s, "q3").ok());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(streamed(server.requests()[0]));
  EXPECT_FALSE(s.conversation.summary.has_value());
  EXPECT_FALSE(fs::exists(root / "summaries"));
}

// The new summary is added behind the old one after a blank line, so what earlier compactions
// recorded is not lost.
TEST_F(ChatTurnTest, ASecondCompactionAppendsToTheSummary) {
  Conversation c = with_exchanges(2);
  c.summary = "OLD";
  server.push(testing::completion_reply("NEW"));
  server.push(testing::stream_reply({"ok"}));
  ChatSession s = session(std::move(c), 1, 1);
  ASSERT_TRUE(run(s, "q3").ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The summary request carries only the older messages, not the summary so far.
  EXPECT_THAT(sent(reqs[0]), ElementsAre(Pair("user", kSummaryPrompt + "user: q1\nassistant: a1")));
  EXPECT_EQ(s.conversation.summary, "OLD\n\nNEW");
  EXPECT_EQ(sent(reqs[1]).at(1), std::make_pair("system"s, kSummaryIntro + "OLD\n\nNEW"));
}

// What counts is whether a summary is present, not whether it has text: an empty one still sends
// the bare intro as a system message.
TEST_F(ChatTurnTest, AnEmptySummaryIsStillCarriedIntoTheRequest) {
  Conversation c = with_exchanges(1);
  c.summary = "";
  server.push(testing::stream_reply({"ok"}));
  ChatSession s = session(std::move(c), 5, 1);
  ASSERT_TRUE(run(s, "q2").ok());
  EXPECT_EQ(sent(server.requests()[0]).at(1), std::make_pair("system"s, kSummaryIntro));
}

// The file is written during the compaction, before the new question is recorded. Its name
// therefore uses the earlier updated_at, and q3 does not appear in it.
TEST_F(ChatTurnTest, WritesTheSummaryFile) {
  const struct {
    std::string updated_at;
    std::uint64_t keep;
    std::string file;
    std::string content;
  } cases[] = {
      {"1700000001", 1, "20240101_120000_1700000001.md",
       "# Session: 20240101_120000\n\n## Summary\nSUM\n\n## Recent Messages (last 1 turns)\n"
       "**user**: q2\n\n**assistant**: a2\n"},
      {"2024-01-01T12:00:00", 0, "20240101_120000_2024-01-01T12-00-00.md",
       "# Session: 20240101_120000\n\n## Summary\nSUM\n\n## Recent Messages (last 0 turns)\n\n"},
  };
  for (const auto& c : cases) {
    // The first four characters, "1700" and "2024", give each case a directory of its own. None of
    // the levels exist yet, so the turn has to create them all.
    const fs::path dir = root / "deep" / "er" / c.updated_at.substr(0, 4);
    Conversation conversation = with_exchanges(2);
    conversation.updated_at = c.updated_at;
    server.push(testing::completion_reply("SUM"));
    server.push(testing::stream_reply({"ok"}));
    ChatSession s = session(std::move(conversation), 1, c.keep, true, dir);
    ASSERT_TRUE(run(s, "q3").ok());
    ASSERT_TRUE(fs::is_regular_file(dir / c.file)) << c.file;
    EXPECT_EQ(read_file(dir / c.file), c.content);
    // Exactly one entry: no helper file may stay behind next to the summary.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }

  // Written again on the next compaction: the file is replaced.
  const fs::path dir = root / "again";
  fs::create_directories(dir);
  // Longer than one might need, so that an overwrite without truncation would leave a tail and
  // fail the comparison.
  std::ofstream(dir / "20240101_120000_1700000001.md") << "stale content that is longer";
  server.push(testing::completion_reply("S2"));
  server.push(testing::stream_reply({"ok"}));
  ChatSession s = session(with_exchanges(2), 1, 0, true, dir);
  ASSERT_TRUE(run(s, "q3").ok());
  EXPECT_EQ(
      read_file(dir / "20240101_120000_1700000001.md"),
      "# Session: 20240101_120000\n\n## Summary\nS2\n\n## Recent Messages (last 0 turns)\n\n");
}

// The setting governs the file only; the compaction itself still takes place and sets the summary.
TEST_F(ChatTurnTest, WithoutAutoSaveNoDirectoryIsMade) {
  server.push(testing::completion_reply("SUM"));
  server.push(testing::stream_reply({"ok"}));
  ChatSession s = session(with_exchanges(2), 1, 1, false, root / "never");
  ASSERT_TRUE(run(s, "q3").ok());
  EXPECT_EQ(s.conversation.summary, "SUM");
  EXPECT_FALSE(fs::exists(root / "never"));
}

TEST_F(ChatTurnTest, UnsafeSessionIdsStayInsideTheSummaryDirectory) {
  // The s suffix keeps the whole of "x\0y"; built from a plain literal, the string would end at
  // the NUL.
  const std::string ids[] = {"../escape", "a/b/../../c", "/abs",     "..",
                             "..\\win",   "x\0y"s,       "new\nline"};
  for (const std::string& id : ids) {
    // The extra level above the summary directory makes a file that lands one step too high
    // visible to the listing below. One written further away leaves a single entry and fails the
    // count too.
    const fs::path top = root / "box";
    const fs::path dir = top / "summaries";
    Conversation c = with_exchanges(2);
    c.id = id;
    // The time is part of the file name as well, so it gets separators of its own.
    c.updated_at = "../../1:2";
    server.push(testing::completion_reply("SUM"));
    server.push(testing::stream_reply({"ok"}));
    ChatSession s = session(std::move(c), 1, 1, true, dir);
    ASSERT_TRUE(run(s, "q3").ok());
    std::vector<fs::path> everything;
    for (const auto& e : fs::recursive_directory_iterator(top)) everything.push_back(e.path());
    ASSERT_EQ(everything.size(), 2u) << "id " << id;  // the directory and one file in it
    const fs::path file = everything[0] == dir ? everything[1] : everything[0];
    EXPECT_EQ(file.parent_path(), dir);
    EXPECT_TRUE(fs::is_regular_file(file));
    // Only the file name is altered; the heading shows the id unchanged, including a NUL or line
    // end.
    EXPECT_THAT(read_file(file), StartsWith("# Session: " + id + "\n"));
    // Removed so that the count for the next id starts from nothing.
    fs::remove_all(top);
  }
  // Slashes become underscores and the colon a hyphen: "../x" gives ".._x", "../1:2" gives
  // ".._1-2", and an underscore joins the two.
  EXPECT_EQ(summary_file_name("../x", "../1:2"), ".._x_.._1-2.md");
  EXPECT_EQ(summary_file_name("20240101_120000", "1700000000"), "20240101_120000_1700000000.md");
}

// The summary request comes before any change, so when it fails the turn ends with the
// conversation equal to its earlier copy: q3 is not added and no answer is requested.
TEST_F(ChatTurnTest, AFailedSummaryRequestLeavesTheConversationUntouched) {
  server.push(testing::error_reply(500, "server_error", "boom"));
  const Conversation before = with_exchanges(2);
  ChatSession s = session(before, 1, 1, true);
  auto r = run(s, "q3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to call Ollama API: server_error: boom");
  EXPECT_EQ(s.conversation, before);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(fs::exists(root / "summaries"));
}

// The compaction is applied in memory before the file is written. A failing write ends the turn,
// yet the summary is set and only q2 and a2 remain.
TEST_F(ChatTurnTest, SummaryFileFailuresFailTheTurnButKeepTheCompaction) {
  std::ofstream(root / "plain-file") << "x";
  // A directory that already bears the summary file's exact name makes opening that file fail.
  fs::create_directories(root / "taken" / "20240101_120000_1700000001.md");
  const struct {
    fs::path dir;
    std::string error;
  } cases[] = {
      {root / "plain-file" / "sub", "Failed to create summary dir: Not a directory"},
      {root / "taken", "Failed to write summary md: Is a directory"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.push(testing::completion_reply("SUM"));
    ChatSession s = session(with_exchanges(2), 1, 1, true, c.dir);
    auto r = run(s, "q3");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(c.error));
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(server.request_count(), 1u);  // no answer request
    EXPECT_EQ(s.conversation.summary, "SUM");
    EXPECT_EQ(s.conversation.messages.size(), 2u);
  }
}

TEST_F(ChatTurnTest, AFailedAnswerAfterACompactionLeavesTheSummaryFile) {
  server.push(testing::completion_reply("SUM"));
  // Without its end marker the stream counts as broken, although a piece has already reached the
  // callback.
  server.push(testing::stream_reply({"part"}, /*done=*/false));
  ChatSession s = session(with_exchanges(2), 1, 1, true);
  auto r = run(s, "q3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Error in streaming response: stream failed: Stream ended");
  EXPECT_EQ(tokens, std::vector<std::string>{"part"});
  EXPECT_TRUE(fs::exists(root / "summaries" / "20240101_120000_1700000001.md"));
  EXPECT_EQ(s.conversation.summary, "SUM");
  // The two messages are q2 and a2. Neither q3 nor the partial answer is recorded, while the
  // compaction before them stays in force.
  ASSERT_EQ(s.conversation.messages.size(), 2u);
  EXPECT_EQ(s.conversation.messages[0].content, "q2");
}

// Roles are compared exactly, so "User" is not "user". Messages with other roles are left out of
// the answer request, but a compaction still writes them into the transcript to be summarised.
TEST_F(ChatTurnTest, OnlyTheThreeExactRolesAreSent) {
  Conversation c = with_exchanges(0);
  c.messages = {{"User", "capital", "1"},
                {"system", "from file", "1"},
                {"tool", "t", "1"},
                {"user", "q1", "1"},
                {"assistant", "a1", "1"}};
  server.push(testing::completion_reply("SUM"));
  server.push(testing::stream_reply({"ok"}));
  // With a limit of 0, one earlier user message is enough for a compaction. Keeping 1 turn spares
  // q1 and a1, and the three messages before them are summarised.
  ChatSession s = session(c, 0, 1);
  ASSERT_TRUE(run(s, "q2").ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(
      sent(reqs[0]),
      ElementsAre(Pair("user", kSummaryPrompt + "User: capital\nsystem: from file\ntool: t")));
  EXPECT_THAT(sent(reqs[1]), ElementsAre(Pair("system", std::string(SYSTEM_PROMPT)),
                                         Pair("system", kSummaryIntro + "SUM"), Pair("user", "q1"),
                                         Pair("assistant", "a1"), Pair("user", "q2")));

  // Without compaction the odd roles stay in the conversation but are not sent.
  server.clear_requests();
  server.push(testing::stream_reply({"ok"}));
  ChatSession keep = session(c, 10, 1);
  ASSERT_TRUE(run(keep, "q2").ok());
  EXPECT_THAT(sent(server.requests()[0]),
              ElementsAre(Pair("system", std::string(SYSTEM_PROMPT)), Pair("system", "from file"),
                          Pair("user", "q1"), Pair("assistant", "a1"), Pair("user", "q2")));
  // All five earlier messages plus the new question and answer, so leaving a role out of the
  // request does not delete its message.
  EXPECT_EQ(keep.conversation.messages.size(), 7u);
  EXPECT_EQ(keep.conversation.messages[0].role, "User");
}

// A stream that ends properly without any text is a success: the callback is not called, and an
// empty assistant message keeps questions and answers paired.
TEST_F(ChatTurnTest, AnAnswerWithoutContentIsStillRecorded) {
  server.push(testing::stream_reply({}));
  ChatSession s = session(with_exchanges(1), 10, 1);
  auto r = run(s, "q2");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(tokens.empty());
  ASSERT_EQ(s.conversation.messages.size(), 4u);
  EXPECT_EQ(s.conversation.messages[2].role, "user");
  EXPECT_EQ(s.conversation.messages[3].role, "assistant");
  EXPECT_EQ(s.conversation.messages[3].content, "");
}

TEST_F(ChatTurnTest, TitleReplies) {
  // The ideographic space U+3000 is trimmed like ASCII blanks, which leaves an empty title. That
  // is still a title, unlike the missing one after a failed request, and the failure does not fail
  // the turn.
  const struct {
    testing::Reply reply;
    std::optional<std::string> title;
  } cases[] = {
      {testing::completion_reply("  Hello\n"), "Hello"},
      {testing::completion_reply("\u3000 \n\t\u3000"), ""},
      {testing::error_reply(500, "server_error", "down"), std::nullopt},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.push(testing::stream_reply({"ok"}));
    server.push(c.reply);
    ChatSession s = session(with_exchanges(0, std::nullopt), 10, 1);
    auto r = run(s, "q1");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(s.conversation.title, c.title);
    EXPECT_EQ(server.request_count(), 2u);

    if (!c.title) {
      // Later turns have more than one user message: no new attempt.
      server.clear_requests();
      server.push(testing::stream_reply({"ok"}));
      ASSERT_TRUE(run(s, "q2").ok());
      EXPECT_EQ(server.request_count(), 1u);
      EXPECT_FALSE(s.conversation.title.has_value());
    }
  }
}

// A stop ends the turn as its user saw it: the question, then the answer's pieces
// handed on so far; nothing more is asked of the server.
TEST_F(ChatTurnTest, AStoppedTurnKeepsTheQuestionAndThePiecesShownSoFar) {
  using Messages = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    int turns_before;     // with a limit of 1, two earlier turns make a compaction due
    const char* stop_at;  // "start", "piece" (after the first) or "summary" (its request)
    const char* result;
    Messages added;
    std::size_t requests;
  } cases[] = {
      {"before the turn", 0, "start", "", {{"user", "q"}}, 0},
      {"during the answer", 0, "piece", "An", {{"user", "q"}, {"assistant", "An"}}, 1},
      {"during a compaction", 2, "summary", "", {{"user", "q"}}, 1},
  };
  for (const Case& c : cases) {
    server.clear_requests();
    std::stop_source stop;
    const std::string stop_at = c.stop_at;
    // A handler serves this test instead of queued replies, because the kinds of request differ
    // between the cases and one case has to raise the stop while its request is being answered.
    server.set_handler([&](const testing::RecordedRequest& r) {
      if (r.body.find("\"stream\":true") != std::string::npos) {
        // Three pieces are on offer, but a stop raised at the first must leave "An" as the whole
        // answer.
        testing::Reply reply = testing::stream_reply({"An", "swer", " more"});
        reply.pause = std::chrono::seconds(2);
        return reply;
      }
      // The reply is still returned after the stop, so the unchanged summary checked below shows
      // that a summary arriving too late is dropped.
      if (stop_at == "summary") stop.request_stop();
      // Only the summary prompt contains this word, which tells the two unstreamed requests apart.
      return testing::completion_reply(r.body.find("要約") != std::string::npos ? "SUM" : "T");
    });
    // The conversation without earlier turns has no title either, so a count of one request in the
    // "piece" case also shows that no title was asked for after the stop.
    const Conversation before =
        c.turns_before ? with_exchanges(c.turns_before) : Conversation::create("s");
    ChatSession s = session(before, 1, 1);
    if (stop_at == "start") stop.request_stop();
    auto answer = s.chat(
        "q", {}, SYSTEM_PROMPT,
        [&](const std::string&) {
          if (stop_at == "piece") stop.request_stop();
        },
        stop.get_token());
    // A stop is no error: the turn succeeds with the text handed on so far, which may be empty.
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, c.result) << c.name;
    Messages added;
    // Starting at the earlier length picks out what this turn added, provided that no earlier
    // message was removed.
    for (std::size_t i = before.messages.size(); i < s.conversation.messages.size(); ++i)
      added.emplace_back(s.conversation.messages[i].role, s.conversation.messages[i].content);
    EXPECT_EQ(added, c.added) << c.name;
    // This covers that condition: with two earlier turns the total must be 4 + 1 = 5, whereas a
    // completed compaction would leave 2 + 1 = 3.
    EXPECT_EQ(s.conversation.messages.size(), before.messages.size() + c.added.size()) << c.name;
    EXPECT_EQ(s.conversation.summary, before.summary) << c.name;
    EXPECT_EQ(s.conversation.title, before.title) << c.name;
    EXPECT_EQ(server.request_count(), c.requests) << c.name;
  }
}

}  // namespace
}  // namespace vell
