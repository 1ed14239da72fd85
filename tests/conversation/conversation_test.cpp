/*
 * Checks how a Conversation is created, changed, written as JSON and read back. sample() supplies
 * a filled conversation for the writer and the round trip, while conv() wraps chosen members in
 * the other fields the reader requires. Writing and reading return a result that holds either a
 * value or an error text. The table of refused inputs fixes exact messages with line and column,
 * so a change in the reader's wording or in the place where it stops shows up here.
 */
#include "core/conversation.h"

#include <gtest/gtest.h>

#include <string>

#include "core/chunker.h"

namespace vell {
namespace {

// The two messages mix what the writer must treat differently: multi-byte text, a quote, a
// backslash, a newline, a tab and a control byte without a short escape.
Conversation sample() {
  Conversation c;
  c.id = "20240315_093000";
  c.title = "Trip plan";
  c.messages = {{"user", "東京の天気は?", "1710495000"},
                {"assistant", "Say \"hi\"\\\n\t\x01 ok", "1710495001"}};
  c.created_at = "1710495000";
  c.updated_at = "1710495002";
  return c;
}

TEST(Conversation, CreateReadsTheClockOnceAndWritesNulls) {
  // Two clock readings bracket the call, with inclusive bounds because the clock may not tick in
  // between. They are compared as numbers, since text order would put "10" before "9".
  std::string before = now_timestamp();
  Conversation c = Conversation::create("abc");
  std::string after = now_timestamp();
  EXPECT_EQ(c.id, "abc");
  // With two clock readings inside create, a tick between them could make these differ.
  EXPECT_EQ(c.created_at, c.updated_at);
  EXPECT_GE(std::stoll(c.created_at), std::stoll(before));
  EXPECT_LE(std::stoll(c.created_at), std::stoll(after));
  auto json = write_conversation_json(c, false);
  ASSERT_TRUE(json.ok());
  // The creation time is not known beforehand, so it is spliced in from the object. It can stand
  // for both fields because they were found equal above.
  EXPECT_EQ(*json,
            "{\"id\":\"abc\",\"title\":null,\"summary\":null,\"messages\":[],\"created_at\":\"" +
                c.created_at + "\",\"updated_at\":\"" + c.created_at + "\"}");
}

TEST(Conversation, AddMessageMovesUpdatedAtAndKeepsTheMessage) {
  Conversation c = Conversation::create("x");
  // An old value makes the move visible: the time set by create could already meet the lower bound
  // without an update.
  c.updated_at = "5";
  Message old{"user", "hello", "1"};
  std::string before = now_timestamp();
  c.add_message(old);
  ASSERT_EQ(c.messages.size(), 1u);
  // The message keeps its own time "1"; adding it must not stamp it anew.
  EXPECT_EQ(c.messages[0], old);
  EXPECT_GE(std::stoll(c.updated_at), std::stoll(before));
  EXPECT_LE(std::stoll(c.updated_at), std::stoll(now_timestamp()));

  Conversation copy = c;  // deep: the copy's messages are its own
  copy.messages[0].content = "changed";
  // Changing an element and growing the list catch two kinds of sharing, that of the texts and
  // that of the list.
  copy.add_message({"assistant", "a", "2"});
  EXPECT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0].content, "hello");
}

TEST(ConversationJson, IndentedFormKeysInOrderUtf8Unescaped) {
  Conversation c = sample();
  c.summary = "older turns";
  auto json = write_conversation_json(c, true);
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_EQ(*json,
            "{\n"
            "  \"id\": \"20240315_093000\",\n"
            "  \"title\": \"Trip plan\",\n"
            "  \"summary\": \"older turns\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"東京の天気は?\",\n"
            "      \"created_at\": \"1710495000\"\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"assistant\",\n"
            "      \"content\": \"Say \\\"hi\\\"\\\\\\n\\t\\u0001 ok\",\n"
            "      \"created_at\": \"1710495001\"\n"
            "    }\n"
            "  ],\n"
            "  \"created_at\": \"1710495000\",\n"
            "  \"updated_at\": \"1710495002\"\n"
            "}");
  auto back = read_conversation_json(*json);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(ConversationJson, WritingTextThatIsNotUtf8Fails) {
  Conversation c = sample();
  // The byte 0xFF cannot occur in UTF-8, so both layouts must report failure instead of writing
  // it.
  c.messages[0].content = "bad \xff byte";
  EXPECT_FALSE(write_conversation_json(c, true).ok());
  EXPECT_FALSE(write_conversation_json(c, false).ok());
}

constexpr const char* kMsg = R"({"role":"user","content":"hi","created_at":"2"})";

// The given members come right after the brace, so error columns can be counted from the test's
// own text. They must not be empty, as a comma follows. With "id":"a" the result is 58 bytes long,
// so a byte appended to it stands at column 59.
std::string conv(const std::string& members) {
  return "{" + members + R"(,"messages":[],"created_at":"1","updated_at":"2"})";
}

TEST(ConversationJson, ReadsWhatThePartsAllow) {
  // Missing title and summary are absent; writing again gives nulls.
  auto plain = read_conversation_json(conv(R"("id":"a")"));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(plain->title.has_value());
  EXPECT_FALSE(plain->summary.has_value());
  EXPECT_TRUE(plain->messages.empty());
  EXPECT_EQ(
      *write_conversation_json(*plain, false),
      R"({"id":"a","title":null,"summary":null,"messages":[],"created_at":"1","updated_at":"2"})");

  auto empty_title = read_conversation_json(conv(R"("id":"a","title":"","summary":null)"));
  ASSERT_TRUE(empty_title.ok());
  // An empty title is a present value, distinct from null, which reads as absent.
  EXPECT_EQ(empty_title->title, std::optional<std::string>(""));
  EXPECT_FALSE(empty_title->summary.has_value());

  // Unknown keys, of any value, are skipped; keys match case-sensitively.
  auto extra = read_conversation_json(
      R"( {"x":{"id":[1,{"a":null}]},"updated_at":"2","Title":"T","id":"a","created_at":"1",)"
      R"("messages":[{"extra":[[]],"created_at":"3","content":"c","role":"system"}],"n":-1.5e3})"
      "\r\n\t ");
  // The id nested inside "x" must not be taken for the conversation's own, and "Title" counts as
  // unknown, so title stays absent.
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ(extra->id, "a");
  EXPECT_FALSE(extra->title.has_value());
  ASSERT_EQ(extra->messages.size(), 1u);
  EXPECT_EQ(extra->messages[0], (Message{"system", "c", "3"}));

  // Array forms, in declaration order.
  auto arrays = read_conversation_json(R"(["a",null,"s",[["user","q","1"],)" + std::string(kMsg) +
                                       R"(],"1","2"])");
  ASSERT_TRUE(arrays.ok()) << arrays.error();
  EXPECT_EQ(arrays->summary, std::optional<std::string>("s"));
  // The first message is an array and the second an object: both forms may mix in one list.
  ASSERT_EQ(arrays->messages.size(), 2u);
  EXPECT_EQ(arrays->messages[0], (Message{"user", "q", "1"}));
  EXPECT_EQ(arrays->messages[1], (Message{"user", "hi", "2"}));

  // Escapes decode to UTF-8; an embedded NUL survives.
  auto escaped = read_conversation_json(conv(R"("id":"\u00e9\ud83d\ude00\u0000/\/")"));
  ASSERT_TRUE(escaped.ok()) << escaped.error();
  // The explicit length keeps the constructor from stopping at the NUL: 2 bytes for é, 4 for the
  // surrogate pair, 1 for NUL and 2 for the slashes make 9.
  EXPECT_EQ(escaped->id, std::string("é😀\0//", 9));
}

TEST(ConversationJson, SkipsDeeplyNestedUnknownValues) {
  // A reader that called itself once per bracket would need 200000 nested calls and could exhaust
  // the stack.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto r = read_conversation_json(conv(R"("id":"a","deep":)" + deep));
  EXPECT_TRUE(r.ok()) << r.error();
}

// The input is a std::string so that it can carry an embedded NUL.
struct ErrorCase {
  std::string input;
  std::string error;
};

// When several members are missing, the first in declaration order is named: {"id":"a"} lacks
// three and reports messages. Values under unknown keys are still checked, so 1e999 under "n" is
// refused.
TEST(ConversationJson, RefusesWithTheReadersMessageAndPosition) {
  // Lines and columns start at 1. In the first case the second "id" covers columns 11 to 14, and
  // the error names 14, its closing quote. A scalar of the wrong type is likewise placed at its
  // last character, a wrong array or object at its opening bracket. Input that ends early is
  // placed one past its end: {"id":"a has 8 characters and gives column 9.
  const std::vector<ErrorCase> cases = {
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {"{\n  \"id\": \"a\",\n  \"title\": null,\n  \"title\": \"b\"\n}",
       "duplicate field `title` at line 4 column 9"},
      {R"({"id":"a"})", "missing field `messages` at line 1 column 10"},
      {R"({"updated_at":"2","created_at":"1"})", "missing field `id` at line 1 column 35"},
      {R"({"id":"a","messages":[],"updated_at":"2"})",
       "missing field `created_at` at line 1 column 41"},
      {R"({"id":"a","messages":[],"created_at":"2"})",
       "missing field `updated_at` at line 1 column 41"},
      {conv(R"("id":1700000000)"),
       "invalid type: integer `1700000000`, expected a string at line 1 column 16"},
      {R"({"id":"a","messages":[],"created_at":1,"updated_at":"2"})",
       "invalid type: integer `1`, expected a string at line 1 column 38"},
      {conv(R"("id":"a","title":5.5)"),
       "invalid type: floating point `5.5`, expected a string at line 1 column 21"},
      {conv(R"("id":"a","summary":true)"),
       "invalid type: boolean `true`, expected a string at line 1 column 24"},
      {conv(R"("id":["a"])"), "invalid type: sequence, expected a string at line 1 column 7"},
      {R"({"id":"a","messages":{}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"id":"a","messages":"m"})",
       "invalid type: string \"m\", expected a sequence at line 1 column 24"},
      {R"("x")", "invalid type: string \"x\", expected struct Conversation at line 1 column 3"},
      {"null", "invalid type: null, expected struct Conversation at line 1 column 4"},
      {" 12", "invalid type: integer `12`, expected struct Conversation at line 1 column 3"},
      {"false", "invalid type: boolean `false`, expected struct Conversation at line 1 column 5"},
      {R"({"id":"a","messages":["m"]})",
       "invalid type: string \"m\", expected struct Message at line 1 column 25"},
      {R"({"id":"a","messages":[null]})",
       "invalid type: null, expected struct Message at line 1 column 26"},
      {R"({"id":"a","messages":[["user","hi"]]})",
       "invalid length 2, expected struct Message with 3 elements at line 1 column 35"},
      {R"(["a",null,null,[],"1"])",
       "invalid length 5, expected struct Conversation with 6 elements at line 1 column 22"},
      {R"({"id":"a","messages":[["user","hi","1","x"]]})",
       "trailing characters at line 1 column 42"},
      {R"(["a",null,null,[],"1","2",3])", "trailing characters at line 1 column 27"},
      {R"({"id":"a","messages":[{"role":"user","created_at":"1"}]})",
       "missing field `content` at line 1 column 54"},
      {R"({"id":"a","messages":[{"role":"user","role":"user"}]})",
       "duplicate field `role` at line 1 column 43"},
      // syntax, white space and extra data
      {"\xEF\xBB\xBF" + conv(R"("id":"a")"), "expected value at line 1 column 1"},
      {"\f" + conv(R"("id":"a")"), "expected value at line 1 column 1"},
      {conv(R"("id":"a")") + "\n\n x", "trailing characters at line 3 column 2"},
      {conv(R"("id":"a")") + " {}", "trailing characters at line 1 column 60"},
      {conv(R"("id":"a")") + std::string(1, '\0'), "trailing characters at line 1 column 59"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {R"({"id":"a","messages":[)", "EOF while parsing a value at line 1 column 23"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 9"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a" "x"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id":"a",})", "key must be a string at line 1 column 11"},
      {R"({"id":"a\q"})", "invalid escape at line 1 column 9"},
      {"{\"id\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"id":"\ud800"})", "invalid unicode escape at line 1 column 8"},
      {R"({"id":"\udc00x"})", "lone surrogate in hex escape at line 1 column 15"},
      {R"({"n":1e999})", "number out of range at line 1 column 6"},
      {R"({"n":01})", "expected `,` or `}` at line 1 column 7"},
      {"{\"id\":\"\xff\"}", "invalid UTF-8 at line 1 column 8"},
  };
  for (const ErrorCase& c : cases) {
    auto r = read_conversation_json(c.input);
    // An accepted input ends the test here, before error() is asked of a success; a differing
    // message marks its case and the loop goes on.
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(ConversationJson, TimesAsStringsAreReadAsTheyStand) {
  auto r =
      read_conversation_json(R"({"id":"a","messages":[],"created_at":"0017","updated_at":"x"})");
  ASSERT_TRUE(r.ok());
  // Leading zeros would be lost if the reader turned the text into a number.
  EXPECT_EQ(r->created_at, "0017");
  EXPECT_EQ(r->updated_at, "x");
}

}  // namespace
}  // namespace vell
