/*
 * Runs parse_config on a known-good TOML document, on small edits of it and on a few separate
 * texts. Accepted documents are checked field by field, often through same() against
 * expected_valid(); refused ones are checked by the place and text of the error, mostly through
 * expect_fault(). The expected lines and columns are counted from kValid, so moving its lines
 * breaks the fault tables. Numeric limits are tested apart, by giving hand-built records to
 * check_config_limits.
 */
#include "core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

namespace vell {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

constexpr std::string_view kValid = R"([vell]
db_path = "data/chunks.db"
chunk_size = 500
chunk_overlap = 50
top_k = 5
score_threshold = 0.25

[embedder]
model_type = "minilm"
onnx_path = "m.onnx"
tokenizer_path = "t.json"
doc_prefix = "passage: "
query_prefix = ""

[llm]
base_url = "http://localhost:11434/v1"
model = "llama3.1"
api_key = "k"

[conversation]
max_history_turns = 10
summary_keep_recent = 4
auto_save_summary = true
summary_dir = "summaries"
history_dir = "history"
)";

// kValid with one piece of text replaced (the piece must be there).
std::string with(std::string_view from, std::string_view to,
                 std::string doc = std::string(kValid)) {
  const auto at = doc.find(from);
  // ASSERT_NE needs a void function, so this check is non-fatal: a missing fragment fails the
  // test, but the document is returned unedited. Only the first match is replaced.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

// A field added to a section must be added here too, or a difference in it goes unnoticed. A fifth
// member in AppConfig stops the bindings from compiling. A NaN score_threshold makes a record
// unequal even to itself.
bool same(const AppConfig& a, const AppConfig& b) {
  const auto& [v1, e1, l1, c1] = a;
  const auto& [v2, e2, l2, c2] = b;
  return v1.db_path == v2.db_path && v1.chunk_size == v2.chunk_size &&
         v1.chunk_overlap == v2.chunk_overlap && v1.top_k == v2.top_k &&
         v1.score_threshold == v2.score_threshold && e1.model_type == e2.model_type &&
         e1.onnx_path == e2.onnx_path && e1.tokenizer_path == e2.tokenizer_path &&
         e1.doc_prefix == e2.doc_prefix && e1.query_prefix == e2.query_prefix &&
         e1.embed_batch_size == e2.embed_batch_size && l1.base_url == l2.base_url &&
         l1.model == l2.model && l1.api_key == l2.api_key &&
         c1.max_history_turns == c2.max_history_turns &&
         c1.summary_keep_recent == c2.summary_keep_recent &&
         c1.auto_save_summary == c2.auto_save_summary && c1.summary_dir == c2.summary_dir &&
         c1.history_dir == c2.history_dir;
}

AppConfig expected_valid() {
  AppConfig c;
  // Braces fill members by position, so swapping two fields of one type would misplace values
  // without a compile error.
  c.vell = {"data/chunks.db", 500, 50, 5, 0.25f};
  // 128 is the default batch size, as kValid has no embed_batch_size.
  c.embedder = {"minilm", "m.onnx", "t.json", "passage: ", "", 128};
  c.llm = {"http://localhost:11434/v1", "llama3.1", "k"};
  c.conversation = {10, 4, true, "summaries", "history"};
  return c;
}

TEST(ParseConfig, ReadsEveryFieldAndDefaultsTheBatchSize) {
  auto parsed = parse_config(kValid);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(same(*parsed, expected_valid()));

  // An explicit 0 is kept and not replaced by the default; check_config_limits is what refuses it
  // later.
  for (std::uint64_t batch : {0, 7}) {
    auto p = parse_config(with("query_prefix = \"\"",
                               "query_prefix = \"\"\nembed_batch_size = " + std::to_string(batch)));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->embedder.embed_batch_size, batch);
  }
}

// Every TOML form that yields the same tables gives the same records.
TEST(ParseConfig, AcceptsEveryFormOfTheSameTables) {
  const std::string reordered = R"(
[conversation]
max_history_turns = 10
summary_keep_recent = 4
auto_save_summary = true
summary_dir = "summaries"
history_dir = "history"
[llm]
api_key = "k"
model = "llama3.1"
base_url = "http://localhost:11434/v1"
colour = "blue"
[ui]
theme = { dark = true }
[embedder]
model_type = "minilm"
onnx_path = "m.onnx"
tokenizer_path = "t.json"
doc_prefix = "passage: "
query_prefix = ""
[vell]
db_path = "data/chunks.db"
chunk_size = 500
chunk_overlap = 50
top_k = 5
score_threshold = 0.25
)";
  // Dotted embedder keys belong to the root table, so they must precede the first [header]. The
  // llm table spans lines and ends in a comma, which TOML 1.1 allows. 0xA is 10 and 0b100 is 4.
  const std::string inline_and_dotted = R"(
vell = { db_path = "data/chunks.db", chunk_size = 500, chunk_overlap = 50, top_k = 5, score_threshold = 0.25 }
embedder.model_type = "minilm"
embedder.onnx_path = "m.onnx"
embedder.tokenizer_path = "t.json"
embedder.doc_prefix = "passage: "
embedder.query_prefix = ""
llm = {
  base_url = "http://localhost:11434/v1",
  model = "llama3.1",
  api_key = "k",
}
[conversation]
max_history_turns = 0xA
summary_keep_recent = 0b100
auto_save_summary = true
summary_dir = 'summaries'
history_dir = """history"""
)";
  std::string crlf;
  for (char c : kValid) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The third case starts with a UTF-8 byte order mark. In the last, DB_PATH is merely an unknown
  // key of [llm], so its integer value raises no type fault.
  const std::string cases[] = {reordered, inline_and_dotted, "\xEF\xBB\xBF" + std::string(kValid),
                               crlf, with("[llm]", "[llm]\nDB_PATH = 1\nextra.deep.key = [1, 2]")};
  for (const std::string& doc : cases) {
    auto parsed = parse_config(doc);
    ASSERT_TRUE(parsed) << doc << "\n" << parsed.error();
    EXPECT_TRUE(same(*parsed, expected_valid())) << doc;
  }
}

// TOML 1.1 additions, and a line-ending backslash before a character that
// toml++ 3.3's whitespace test trips on.
TEST(ParseConfig, StringForms) {
  // A backslash at a line's end drops the newline and the two spaces after it, so x and U+FB50 end
  // up side by side. Between ''' marks a backslash is plain text, so a\b stays three characters.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("\x41\e")", "A\x1B"},
      {"\"\"\"x\\\n  \uFB50\"\"\"", "x\uFB50"},
      {"\"\"\"x\\\n  \uFEFC\"\"\"", "x\uFEFC"},
      {R"('''a\b''')", R"(a\b)"},
  };
  for (const auto& [toml_text, value] : cases) {
    auto parsed =
        parse_config(with("doc_prefix = \"passage: \"", "doc_prefix = " + std::string(toml_text)));
    ASSERT_TRUE(parsed) << toml_text << ": " << parsed.error();
    EXPECT_EQ(parsed->embedder.doc_prefix, value) << toml_text;
  }
  // Characters of that range where only whitespace may stand are plain errors.
  EXPECT_FALSE(parse_config(with("top_k = 5", "top_k = 5 \uFE50")));
}

TEST(ParseConfig, IntegersInEveryNotation) {
  // 0x1F is 16 + 15 = 31 and 0o17 is 8 + 7 = 15. -0 is integer zero, so it passes where -1 is
  // refused. The last entry is 2^63 - 1, the largest signed 64-bit integer.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"0x1F", 31}, {"0o17", 15}, {"0b101", 5}, {"1_000", 1000},
      {"+7", 7},    {"0", 0},     {"-0", 0},    {"9223372036854775807", 9223372036854775807ull},
  };
  for (const auto& [text, value] : cases) {
    auto parsed = parse_config(with("top_k = 5", "top_k = " + std::string(text)));
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->vell.top_k, value) << text;
  }
}

TEST(ParseConfig, ScoreThresholdRoundsToTheNearestFloat) {
  // Integers are accepted for this float field. 16777217 is 2^24 + 1, midway between the floats
  // 16777216 and 16777218, and the tie goes to the even significand. 1e-50 lies far below the
  // smallest subnormal, about 1.4e-45. Overflow gives a signed infinity, not an error.
  const std::pair<std::string_view, float> cases[] = {
      {"1", 1.0f},
      {"-3", -3.0f},
      {"16777217", 16777216.0f},  // nearest float to an integer past 2^24
      {"0.1", 0.1f},
      {"1e-50", 0.0f},
      {"3.4028235e38", FLT_MAX},   // rounds down to the largest float
      {"3.4028236e38", INFINITY},  // past halfway to 2^128
      {"1e300", INFINITY},
      {"-1e300", -INFINITY},
      {"inf", INFINITY},
      {"-inf", -INFINITY},
  };
  for (const auto& [text, value] : cases) {
    auto parsed =
        parse_config(with("score_threshold = 0.25", "score_threshold = " + std::string(text)));
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->vell.score_threshold, value) << text;
  }
  // NaN equals nothing, itself included, so EXPECT_EQ in the loop could not check it.
  auto parsed = parse_config(with("score_threshold = 0.25", "score_threshold = nan"));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(std::isnan(parsed->vell.score_threshold));
}

TEST(ParseConfig, MessageMarksThePlaceInTheLine) {
  auto parsed = parse_config(with("chunk_size = 500", "chunk_size = -1"));
  ASSERT_FALSE(parsed);
  // "chunk_size = " takes 13 characters, so the value starts at column 14; the two carets span -1.
  EXPECT_EQ(parsed.error(),
            "TOML parse error at line 3, column 14\n"
            "  |\n"
            "3 | chunk_size = -1\n"
            "  |              ^^\n"
            "invalid value: integer `-1`, expected usize");
}

struct FaultCase {
  std::string doc;
  std::string fault;  // the message's last line
  int line;           // 0: the message is the fault text alone
  int column;
};

// A failed ASSERT_FALSE leaves only this helper, so a caller's loop still goes on to the next
// case.
void expect_fault(const FaultCase& c) {
  auto parsed = parse_config(c.doc);
  ASSERT_FALSE(parsed) << c.doc;
  const std::string& message = parsed.error();
  if (c.line == 0) {
    EXPECT_EQ(message, c.fault) << c.doc;
    return;
  }
  EXPECT_THAT(message, StartsWith("TOML parse error at line " + std::to_string(c.line) +
                                  ", column " + std::to_string(c.column) + "\n"))
      << c.doc;
  // The leading newline makes the fault the entire last line, so extra words before it would fail.
  EXPECT_THAT(message, EndsWith("\n" + c.fault)) << c.doc;
}

TEST(ParseConfig, FaultTexts) {
  const FaultCase cases[] = {
      {with("db_path", "DB_PATH"), "missing field `db_path`", 1, 1},
      {with("top_k = 5\n", ""), "missing field `top_k`", 1, 1},
      {with("top_k = 5\nscore_threshold = 0.25\n", ""), "missing field `top_k`", 1, 1},
      {with("history_dir = \"history\"\n", ""), "missing field `history_dir`", 20, 1},
      {with("chunk_size = 500", "chunk_size = 1.5"),
       "invalid type: floating point `1.5`, expected usize", 3, 14},
      {with("chunk_size = 500", "chunk_size = 2.0"),
       "invalid type: floating point `2.0`, expected usize", 3, 14},
      {with("chunk_size = 500", "chunk_size = 1e20"),
       "invalid type: floating point `100000000000000000000.0`, expected usize", 3, 14},
      {with("chunk_size = 500", "chunk_size = -0.0"),
       "invalid type: floating point `-0.0`, expected usize", 3, 14},
      {with("chunk_size = 500", "chunk_size = -inf"),
       "invalid type: floating point `-inf`, expected usize", 3, 14},
      {with("chunk_size = 500", "chunk_size = nan"),
       "invalid type: floating point `NaN`, expected usize", 3, 14},
      {with("chunk_size = 500", "chunk_size = \"5\""), "invalid type: string \"5\", expected usize",
       3, 14},
      {with("chunk_size = 500", R"(chunk_size = "a\"b\\c\n\t\u0001é")"),
       R"(invalid type: string "a\"b\\c\n\t\u{1}é", expected usize)", 3, 14},
      {with("chunk_size = 500", "chunk_size = true"),
       "invalid type: boolean `true`, expected usize", 3, 14},
      {with("chunk_size = 500", "chunk_size = [1]"), "invalid type: sequence, expected usize", 3,
       14},
      {with("chunk_size = 500", "chunk_size = { a = 1 }"), "invalid type: map, expected usize", 3,
       14},
      {with("chunk_size = 500", "chunk_size = 1979-05-27"), "invalid type: map, expected usize", 3,
       14},
      {with("chunk_size = 500", "chunk_size = 07:32:00"), "invalid type: map, expected usize", 3,
       14},
      {with("chunk_size = 500", "chunk_size = -9223372036854775808"),
       "invalid value: integer `-9223372036854775808`, expected usize", 3, 14},
      {with("score_threshold = 0.25", "score_threshold = \"0.5\""),
       "invalid type: string \"0.5\", expected f32", 6, 19},
      {with("auto_save_summary = true", "auto_save_summary = 1"),
       "invalid type: integer `1`, expected a boolean", 23, 21},
      {with("db_path = \"data/chunks.db\"", "db_path = 5"),
       "invalid type: integer `5`, expected a string", 2, 11},
      {with("api_key = \"k\"", "api_key = false"),
       "invalid type: boolean `false`, expected a string", 18, 11},
      {with("db_path = \"data/chunks.db\"", "db_path.x = 1"),
       "invalid type: map, expected a string", 2, 1},
      // The first fault in the document wins, whatever kind it is.
      {with("chunk_size = 500\nchunk_overlap = 50", "chunk_size = \"x\"\nchunk_overlap = -2"),
       "invalid type: string \"x\", expected usize", 3, 14},
      {with("chunk_size = 500\nchunk_overlap = 50", "chunk_overlap = -2\nchunk_size = \"x\""),
       "invalid value: integer `-2`, expected usize", 3, 17},
      // Sections that are no tables.
      {"vell = 5\n" + with("[vell]", "[old]"),
       "invalid type: integer `5`, expected struct VellConfig", 1, 8},
      {with("[llm]", "[[llm]]"), "invalid type: sequence, expected struct LlmConfig", 15, 1},
      {"conversation = \"x\"\n" + with("[conversation]", "[other]"),
       "invalid type: string \"x\", expected struct ConversationConfig", 1, 16},
      {"embedder = 2024-01-01T00:00:00Z\n" + with("[embedder]", "[x]"),
       "invalid type: map, expected struct EmbedderConfig", 1, 12},
      // Columns count characters, not bytes.
      {"vell = { db_path = \"ééé\", chunk_size = -1 }",
       "invalid value: integer `-1`, expected usize", 1, 40},
  };
  // In the last case each é takes one column, so -1 starts at 9 + 10 + 5 + 2 + 13 + 1 = 40; in
  // bytes it would be 43. Cases that put a scalar first rename the old header, which would
  // otherwise define the section twice.
  for (const FaultCase& c : cases) expect_fault(c);
}

TEST(ParseConfig, AbsentSectionsAreReportedInDeclarationOrder) {
  const std::string no_llm_no_conversation(kValid.substr(0, kValid.find("[llm]")));
  expect_fault({no_llm_no_conversation, "missing field `llm`", 0, 0});
  expect_fault({"", "missing field `vell`", 0, 0});
  // Sections that are present are read before absent ones are reported: vell is missing here too,
  // yet max_history_turns is named.
  expect_fault({"[conversation]\nx = 1\n", "missing field `max_history_turns`", 1, 1});
}

// A section that stands earlier in the file is read whole before a later one.
TEST(ParseConfig, SectionsAreReadInDocumentOrder) {
  const std::string vell_without_top_k = with("top_k = 5\n", "");
  // Two faults stand in one document, a missing top_k in [vell] and an integer doc_prefix in
  // [embedder]; the one reported shows which section was read first.
  const std::string faults =
      with("doc_prefix = \"passage: \"", "doc_prefix = 3", vell_without_top_k);
  expect_fault({faults, "missing field `top_k`", 1, 1});

  // Same file with the embedder section moved to the top.
  const auto begin = faults.find("[embedder]");
  const auto end = faults.find("[llm]");
  const std::string embedder = faults.substr(begin, end - begin);
  const std::string moved = embedder + faults.substr(0, begin) + faults.substr(end);
  expect_fault({moved, "invalid type: integer `3`, expected a string", 5, 14});

  // A section first named through a subtable stands where that name first is.
  const std::string early = "[embedder.extra]\nx = 1\n" + faults;
  expect_fault({early, "invalid type: integer `3`, expected a string", 13, 14});
}

TEST(ParseConfig, FormatBreachesCarryTheReadersPlace) {
  // The fault texts stay empty because the loop compares only the place. That place is where the
  // reader stopped: a repeated top_k is marked at its value, and the oversized integer just past
  // its 19 digits, at 8 + 19 + 1 = 28.
  const FaultCase cases[] = {
      {with("top_k = 5", "top_k = 5 x"), "", 5, 11},
      {with("top_k = 5", "top_k = 5\ntop_k = 6"), "", 6, 9},
      {with("top_k = 5", "top_k = 9223372036854775808"), "", 5, 28},
      {with("[llm]", "[vell]"), "", 15, 1},
      {with("db_path = \"data/chunks.db\"", "db_path = \"unterminated"), "", 2, 24},
  };
  for (const FaultCase& c : cases) {
    auto parsed = parse_config(c.doc);
    ASSERT_FALSE(parsed) << c.doc;
    EXPECT_THAT(parsed.error(), StartsWith("TOML parse error at line " + std::to_string(c.line) +
                                           ", column " + std::to_string(c.column) + "\n"));
  }
}

// Each document is valid but for its bad bytes, so only the reader can refuse it.
TEST(ParseConfig, SurvivesBytesThatAreNotText) {
  const std::string valid(kValid);
  // The place can be one character before the bad byte: 0xFF stands in column 17, but the opening
  // quote in column 16 is reported, and the lone 0xC3 is reported at the newline before it. The
  // NUL case passes its length, 11, since a string built from the bare literal would end at \0. Of
  // the 5000 brackets, two open a header and the third is refused.
  const FaultCase cases[] = {
      {with("query_prefix = \"\"", "query_prefix = \"\xFF\""), "Encountered invalid utf-8 sequence",
       13, 16},
      {valid + "\xC3", "Encountered EOF during incomplete utf-8 code point sequence", 25, 24},
      {valid + std::string("a = 1\0b = 2", 11),
       "Error while parsing decimal integer: expected digit, saw '\\u0000'", 26, 6},
      {valid + std::string(5000, '['),
       "Error while parsing key: expected bare key starting character or string delimiter, saw "
       "'['",
       26, 3},
      {valid + "[&vell]\n",
       "Error while parsing key: expected bare key starting character or string delimiter, saw "
       "'&'",
       26, 2},
  };
  for (const FaultCase& c : cases) expect_fault(c);
  // Letters beyond ASCII are text: at the 1.1 language level they make a bare key.
  EXPECT_TRUE(parse_config(valid + "[[\u00e9x]]\n"));
}

TEST(CheckConfigLimits, RefusesWhatTheChunkerAndEmbedderCannotUse) {
  AppConfig c = expected_valid();
  EXPECT_TRUE(check_config_limits(c));
  // The limit is strict: with a chunk_size of 500, an overlap of 499 passes and 500 fails.
  c.vell.chunk_overlap = 499;
  EXPECT_TRUE(check_config_limits(c));

  // A chunk_size of 0 also breaks the overlap limit, as the overlap is still 50, so the first case
  // shows that chunk_size is checked first.
  const std::pair<void (*)(AppConfig&), std::string_view> cases[] = {
      {[](AppConfig& a) { a.vell.chunk_size = 0; },
       "Invalid config: vell.chunk_size must be at least 1 (found 0)"},
      {[](AppConfig& a) { a.vell.chunk_overlap = 500; },
       "Invalid config: vell.chunk_overlap must be less than vell.chunk_size (found 500 and "
       "500)"},
      {[](AppConfig& a) { a.embedder.embed_batch_size = 0; },
       "Invalid config: embedder.embed_batch_size must be at least 1 (found 0)"},
  };
  for (const auto& [change, message] : cases) {
    AppConfig bad = expected_valid();
    change(bad);
    const Status status = check_config_limits(bad);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), message);
  }
}

}  // namespace
}  // namespace vell
