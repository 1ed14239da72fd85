/*
 * Feeds literal byte strings to an incremental parser of server-sent events and compares the
 * events it appends to a vector owned by the test. The table cases pass the whole input in one
 * call; another test cuts one mixed input at two places, then into single bytes, and expects the
 * same list. The last two tests look at what the parser holds after feeding: whether unfinished
 * input waits in it, and the retry value. That state carries over from one feed to the next, so
 * each input and each split starts with a new parser.
 */
#include "core/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

using namespace std::string_literals;

// The parser gets no signal for the end of input, so an event without its closing blank line is
// missing from the result.
std::vector<ServerSentEvent> parse_whole(std::string_view bytes) {
  EventStreamParser parser;
  std::vector<ServerSentEvent> out;
  parser.feed(bytes, out);
  return out;
}

// Data comes first here because the other two have defaults; the struct itself takes event, data,
// id.
ServerSentEvent ev(std::string data, std::string event = "message", std::string id = "") {
  return ServerSentEvent{std::move(event), std::move(data), std::move(id)};
}

struct Case {
  const char* name;
  std::string input;
  std::vector<ServerSentEvent> events;
};

TEST(EventStreamParser, ParsesTheEventStreamFormat) {
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {ev("a"), ev("b")}},
      {"crlf", "data: a\r\n\r\n", {ev("a")}},
      {"cr", "data: a\r\rdata: b\r\r", {ev("a"), ev("b")}},
      {"multi-line data joined", "data: one\ndata: two\n\n", {ev("one\ntwo")}},
      {"only one space dropped", "data:  x\ndata:y\n\n", {ev(" x\ny")}},
      {"comment ignored", ": keep-alive\n\ndata: a\n\n", {ev("a")}},
      {"field without colon", "data\n\n", {ev("")}},
      {"empty data value", "data:\n\n", {ev("")}},
      {"blank line without data dispatches nothing", "event: x\n\n\n\ndata: a\n\n", {ev("a")}},
      {"event name and id",
       "event: delta\nid: 7\ndata: a\n\ndata: b\n\n",
       {ev("a", "delta", "7"), ev("b", "message", "7")}},
      {"id with NUL ignored",
       "id: 1\ndata: a\n\nid: 2\0\ndata: b\n\n"s,
       {ev("a", "message", "1"), ev("b", "message", "1")}},
      {"unknown field ignored", "foo: bar\ndata: a\n\n", {ev("a")}},
      {"byte-order mark at the start",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {ev("a")}},
      {"unfinished event is not dispatched", "data: a\n\ndata: b\n", {ev("a")}},
      {"invalid UTF-8 replaced", "data: \xFF\n\n", {ev("\xEF\xBF\xBD")}},
      {"colon in value kept", "data: {\"a\":1}\n\n", {ev("{\"a\":1}")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_whole(c.input), c.events) << c.name;
  }
}

TEST(EventStreamParser, AnySplitOfTheBytesGivesTheSameEvents) {
  // Mixes all three line ends, a byte-order mark and a three-byte character, so cuts fall inside
  // each of them and between CR and LF.
  const std::string input =
      "\xEF\xBB\xBF: hi\r\ndata: {\"x\":\"\xE3\x81\x82\"}\r\n\r\nevent: e\rdata: 2\r\rdata: 3\n\n"
      "data: [DONE]\r\n\r\n";
  const auto whole = parse_whole(input);
  ASSERT_EQ(whole.size(), 4u);
  for (std::size_t a = 0; a <= input.size(); ++a) {
    // Starting at a makes the middle piece empty once. The step of 3 saves time.
    for (std::size_t b = a; b <= input.size(); b += 3) {
      EventStreamParser parser;
      std::vector<ServerSentEvent> out;
      parser.feed(std::string_view(input).substr(0, a), out);
      parser.feed(std::string_view(input).substr(a, b - a), out);
      parser.feed(std::string_view(input).substr(b), out);
      ASSERT_EQ(out, whole) << "split at " << a << " and " << b;
    }
  }
  // One byte at a time.
  EventStreamParser parser;
  std::vector<ServerSentEvent> out;
  for (char c : input) parser.feed(std::string_view(&c, 1), out);
  EXPECT_EQ(out, whole);
}

TEST(EventStreamParser, PendingTellsWhatACutWouldLose) {
  EventStreamParser parser;
  std::vector<ServerSentEvent> out;
  EXPECT_FALSE(parser.pending());
  parser.feed("data: a", out);
  EXPECT_TRUE(parser.pending());
  // This ends the data line but not the event; only the blank line does.
  parser.feed("\n", out);
  EXPECT_TRUE(parser.pending());
  parser.feed("\n", out);
  EXPECT_FALSE(parser.pending());
  EXPECT_EQ(out.size(), 1u);
}

TEST(EventStreamParser, KeepsTheLastValidRetry) {
  EventStreamParser parser;
  std::vector<ServerSentEvent> out;
  // Neither "3x" nor the empty value replaces 300, and without data no event comes out.
  parser.feed("retry: 300\n\nretry: 3x\n\nretry:\n\n", out);
  EXPECT_EQ(parser.retry(), 300u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vell
