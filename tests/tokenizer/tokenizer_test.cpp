// Loading rules, refusals and concurrency of the tokenizer; the encodings
// themselves are checked against the reference in golden_test.cpp.
#include "core/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kBert = fs::path(VELL_TEST_DATA) / "tokenizer" / "bert-base-uncased";

// A file that cannot be opened yields an empty string, which the loader then reports as invalid
// JSON.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The four texts that Tokenizer::load takes, filled from the BERT fixture by default. A test
// copies the set, overwrites one member and calls load(), so whatever changes in the result comes
// from that one file.
struct Files {
  std::string tokenizer = slurp(kBert / "tokenizer.json");
  std::string config = slurp(kBert / "config.json");
  std::string special_map = slurp(kBert / "special_tokens_map.json");
  std::string tok_config = slurp(kBert / "tokenizer_config.json");

  vell::Result<vell::Tokenizer> load() const {
    return vell::Tokenizer::load(tokenizer, config, special_map, tok_config);
  }
};

// Read from disk once, on first use, and shared by all tests. It is returned const, so a test that
// wants to alter a file has to copy it first.
const Files& bert_files() {
  static const Files files;
  return files;
}

// A small WordPiece tokenizer.json with the given components.
std::string mini(const json& normalizer, const json& pre, const json& post,
                 const json& model = json()) {
  // A null `model` selects this small vocabulary. The bytes e2 96 81 are U+2581, the word marker
  // of Metaspace. The literal is split before "a" because a hex escape takes in every hex digit
  // that follows, and "a" is one.
  json m = model.is_null() ? json{{"type", "WordPiece"},
                                  {"unk_token", "[UNK]"},
                                  {"vocab",
                                   {{"[UNK]", 0},
                                    {"[CLS]", 1},
                                    {"[SEP]", 2},
                                    {"a", 3},
                                    {"b", 4},
                                    {"##b", 5},
                                    {"\xe2\x96\x81", 6},
                                    {"\xe2\x96\x81"
                                     "a",
                                     7}}}}
                           : model;
  // A component passed as nullptr is written as JSON null, which means the tokenizer does without
  // it. The list of added tokens is empty, so tokens such as "[CLS]" exist only as vocabulary
  // entries.
  return json{{"version", "1.0"},     {"added_tokens", json::array()}, {"normalizer", normalizer},
              {"pre_tokenizer", pre}, {"post_processor", post},        {"model", m}}
      .dump();
}

const json kBertPost = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 2}}, {"cls", {"[CLS]", 1}}};

// On a failed encoding this records the failure and returns an empty vector, so callers can
// compare the result without checking first. The streamed e.error() is evaluated only when the
// check fails, as in the other assertions here.
std::vector<std::int64_t> ids(const vell::Tokenizer& t, const std::string& text,
                              bool special = true) {
  auto e = t.encode(text, special);
  EXPECT_TRUE(e) << e.error();
  return e ? e->ids : std::vector<std::int64_t>{};
}

// The second argument of ids() decides whether the post-processor's tokens are added: 101 in front
// and 102 at the end, around the same four ids.
TEST(TokenizerLoad, BertBaseUncasedEncodesKnownIds) {
  auto t = bert_files().load();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(ids(*t, "Hello, world!"), (std::vector<std::int64_t>{101, 7592, 1010, 2088, 999, 102}));
  EXPECT_EQ(ids(*t, "Hello, world!", false), (std::vector<std::int64_t>{7592, 1010, 2088, 999}));
}

// Each case replaces one of the four files with a bad text and leaves the others intact, then
// compares the complete message, so the wording is part of what is checked.
TEST(TokenizerLoad, RefusesMalformedCompanionFiles) {
  struct Case {
    const char* what;
    // Pointer to the member of Files that the case overwrites.
    std::string Files::*file;
    std::string text;
    std::string message;
  };
  const std::string no_length = R"(tokenizer_config.json has no numeric "model_max_length")";
  const std::string no_pad = R"(tokenizer_config.json has no string "pad_token")";
  // Builds the message for a missing or non-boolean flag. The four flags share one wording and
  // differ only in the key.
  const auto flag = [](const char* key) {
    return std::string(R"(special_tokens_map.json: "mask_token" has no boolean ")") + key + "\"";
  };
  // The messages for invalid JSON contain the parser's own text, including its position, so a
  // change of wording in nlohmann::json shows up here. The last two cases concern room: the BERT
  // post-processor adds 2 tokens, so a limit of 1 is refused. A limit of -5 is reported as 0,
  // which shows that negative values are raised to 0 before the check.
  const Case cases[] = {
      {"model_max_length missing", &Files::tok_config, R"({"pad_token": "[PAD]"})", no_length},
      {"model_max_length a string", &Files::tok_config,
       R"({"model_max_length": "512", "pad_token": "[PAD]"})", no_length},
      {"pad_token missing", &Files::tok_config, R"({"model_max_length": 512})", no_pad},
      {"pad_token an object", &Files::tok_config,
       R"({"model_max_length": 512, "pad_token": {"content": "[PAD]"}})", no_pad},
      {"special token without content", &Files::special_map,
       R"({"mask_token": {"single_word": false, "lstrip": false, "rstrip": false, "normalized": false}})",
       R"(special_tokens_map.json: "mask_token" has no string "content")"},
      {"special token without single_word", &Files::special_map,
       R"({"mask_token": {"content": "[MASK]", "lstrip": false, "rstrip": false, "normalized": false}})",
       flag("single_word")},
      {"special token without lstrip", &Files::special_map,
       R"({"mask_token": {"content": "[MASK]", "single_word": false, "rstrip": false, "normalized": false}})",
       flag("lstrip")},
      {"special token without rstrip", &Files::special_map,
       R"({"mask_token": {"content": "[MASK]", "single_word": false, "lstrip": false, "normalized": false}})",
       flag("rstrip")},
      {"special token without normalized", &Files::special_map,
       R"({"mask_token": {"content": "[MASK]", "single_word": false, "lstrip": false, "rstrip": false}})",
       flag("normalized")},
      {"special token flag not a boolean", &Files::special_map,
       R"({"mask_token": {"content": "[MASK]", "single_word": 0, "lstrip": false, "rstrip": false, "normalized": false}})",
       flag("single_word")},
      {"tokenizer.json not JSON", &Files::tokenizer, "{\"model\": ",
       "tokenizer.json is not valid JSON: [json.exception.parse_error.101] parse error at line 1, "
       "column 11: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
      {"config.json not JSON", &Files::config, "{pad_token_id: 0}",
       "config.json is not valid JSON: [json.exception.parse_error.101] parse error at line 1, "
       "column 2: syntax error while parsing "
       "object key - invalid literal; last read: '{p'; expected string literal"},
      {"special_tokens_map.json not JSON", &Files::special_map, "",
       "special_tokens_map.json is not valid JSON: [json.exception.parse_error.101] parse error at "
       "line 1, column 1: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"tokenizer_config.json not JSON", &Files::tok_config, "[1,",
       "tokenizer_config.json is not valid JSON: [json.exception.parse_error.101] parse error at "
       "line 1, column 4: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"too short for the special tokens", &Files::tok_config,
       R"({"model_max_length": 1, "pad_token": "[PAD]"})",
       "a model_max_length of 1 leaves no room for the 2 special tokens"},
      {"negative length", &Files::tok_config, R"({"model_max_length": -5, "pad_token": "[PAD]"})",
       "a model_max_length of 0 leaves no room for the 2 special tokens"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so one bad file does not carry over into the next case.
    Files f = bert_files();
    f.*(c.file) = c.text;
    auto t = f.load();
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error(), c.message) << c.what;
  }
}

// Only object values in the special tokens map have to carry "content" and the four flags. An
// array, a number or a plain string loads without complaint.
TEST(TokenizerLoad, SkipsSpecialTokenValuesOfOtherKinds) {
  Files f = bert_files();
  f.special_map = R"({"additional_special_tokens": ["<x>"], "n": 3, "cls_token": "[CLS]"})";
  auto t = f.load();
  ASSERT_TRUE(t) << t.error();
  // "<x>" was not added: it splits like text.
  EXPECT_EQ(ids(*t, "<x>", false).size(), 3u);
}

TEST(TokenizerLoad, TruncatesToTheSmallerOf512AndModelMaxLength) {
  // 700 words are more than the cap of 512, so truncation happens in every case below.
  const std::string words = [] {
    std::string s;
    for (int i = 0; i < 700; ++i) s += "word ";
    return s;
  }();
  struct Case {
    // Kept as raw JSON text so that the parser sees the number exactly as written. An integer of
    // 39 digits would not fit a C++ integer literal.
    const char* model_max_length;
    std::size_t expected;
  };
  // Fractions are cut off, so 8.9 gives 8. Values far beyond the range of 64-bit integers end up
  // at the cap of 512 instead of wrapping round. The limit counts the special tokens: 8 leaves
  // room for six words between 101 and 102, and 2 is the smallest limit that still loads.
  const Case cases[] = {{"8", 8},
                        {"8.9", 8},
                        {"2", 2},
                        {"1e30", 512},
                        {"100000000000000000000000000000000000000", 512},
                        {"600", 512},
                        {"512.0", 512}};
  for (const Case& c : cases) {
    Files f = bert_files();
    f.tok_config =
        std::string(R"({"pad_token": "[PAD]", "model_max_length": )") + c.model_max_length + "}";
    auto t = f.load();
    ASSERT_TRUE(t) << c.model_max_length << ": " << t.error();
    auto e = t->encode(words, true);
    ASSERT_TRUE(e) << e.error();
    ASSERT_EQ(e->ids.size(), c.expected) << c.model_max_length;
    EXPECT_EQ(e->ids.front(), 101);
    EXPECT_EQ(e->ids.back(), 102);  // the separator survives; words go from the end
    // With a limit of 2 there are no words left and ids[1] is already the separator.
    if (c.expected > 2) {
      EXPECT_EQ(e->ids[1], 2773);
    }
  }
}

// Pads three texts of different lengths with various pad ids and checks that padding fills the
// rest of the row, gets mask 0 and type 0, and that an unusable id falls back to 0 without failing
// the load.
TEST(TokenizerLoad, PadIdComesFromConfigAndPadsWithMaskZero) {
  struct Case {
    const char* config;
    std::int64_t pad;
  };
  // Only a non-negative integer counts as a pad id. A negative number, a float, a string, a
  // missing key or a config that is not an object all give 0. The last value is 2^32 + 5 and comes
  // out as 5, so only the low 32 bits are kept.
  const Case cases[] = {{R"({"pad_token_id": 7})", 7},
                        {R"({"pad_token_id": -1})", 0},
                        {R"({"pad_token_id": 1.0})", 0},
                        {R"({"pad_token_id": "3"})", 0},
                        {R"({})", 0},
                        {R"([])", 0},
                        {R"({"pad_token_id": 4294967301})", 5}};
  // With the two special tokens these take 7, 3 and 2 positions. The longest sets the row length
  // of 7, so the arrays hold 3 * 7 = 21 values.
  const std::vector<std::string> texts = {"a b c d e", "a", ""};
  for (const Case& c : cases) {
    Files f = bert_files();
    f.config = c.config;
    auto t = f.load();
    ASSERT_TRUE(t) << c.config << ": " << t.error();
    auto b = t->encode_batch(texts);
    ASSERT_TRUE(b) << b.error();
    // The counts are fatal because the iterator arithmetic below relies on 3 rows of 7.
    ASSERT_EQ(b->rows, 3u);
    ASSERT_EQ(b->length, 7u);
    // Row 1 is the text "a": three real ids and four pads.
    const std::vector<std::int64_t> row1(b->ids.begin() + 7, b->ids.begin() + 14);
    EXPECT_EQ(row1, (std::vector<std::int64_t>{101, 1037, 102, c.pad, c.pad, c.pad, c.pad}))
        << c.config;
    // Row 2 is the empty text. Its two special tokens still count as real input, so the mask
    // starts with two ones.
    const std::vector<std::int64_t> mask2(b->attention_mask.begin() + 14, b->attention_mask.end());
    EXPECT_EQ(mask2, (std::vector<std::int64_t>{1, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::count(b->type_ids.begin(), b->type_ids.end(), 0), 21);
  }
}

// An empty batch is a success with nothing in it, not an error, so callers need no special case
// for it.
TEST(TokenizerLoad, EmptyBatchGivesNoRows) {
  auto t = bert_files().load();
  ASSERT_TRUE(t);
  auto b = t->encode_batch({});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->rows, 0u);
  EXPECT_TRUE(b->ids.empty());
}

// A component type the loader does not know must fail the load and be named in the message, rather
// than be ignored and give different ids. In the Sequence case the message names the inner "Odd",
// not the Sequence around it, so nested components are checked too.
TEST(TokenizerFile, UnknownComponentsAreNamed) {
  const json wp = json::parse(mini(nullptr, nullptr, nullptr))["model"];
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {mini({{"type", "Fancy"}}, nullptr, nullptr), R"(unsupported normalizer type "Fancy")"},
      {mini(nullptr, {{"type", "UnicodeScripts"}}, nullptr),
       R"(unsupported pre-tokenizer type "UnicodeScripts")"},
      {mini(nullptr, nullptr, {{"type", "Wrapper"}}),
       R"(unsupported post-processor type "Wrapper")"},
      {mini(nullptr, nullptr, nullptr, {{"type", "BNE"}, {"vocab", json::object()}}),
       R"(unsupported model type "BNE")"},
      {mini({{"type", "Sequence"}, {"normalizers", {{{"type", "NFC"}}, {{"type", "Odd"}}}}},
            nullptr, nullptr),
       R"(unsupported normalizer type "Odd")"},
  };
  for (const Case& c : cases) {
    auto t = vell::Tokenizer::from_json(c.file);
    ASSERT_FALSE(t) << c.message;
    EXPECT_EQ(t.error(), c.message);
  }
}

TEST(TokenizerFile, MalformedFilesGiveMessages) {
  const std::string& bert = bert_files().tokenizer;
  // Builds a file with a Unigram model. The key "unk_id" is left out entirely when no value is
  // given, which differs from writing it as null.
  const auto unigram = [](json vocab, std::optional<int> unk_id = std::nullopt) {
    json model = {{"type", "Unigram"}, {"vocab", std::move(vocab)}};
    if (unk_id) model["unk_id"] = *unk_id;
    return mini(nullptr, nullptr, nullptr, model);
  };
  struct Case {
    std::string file;
    std::string message;
  };
  // A braced list of pairs that start with a string becomes a JSON object, so the Unigram cases
  // that need a real array spell it with json::array. The vocabulary there has one entry, so 0 is
  // the only valid unk_id: 5 is far outside and 1 is the first value past the end. The truncated
  // BERT file expects an exact line and column, so editing that fixture changes this message.
  const Case cases[] = {
      {"",
       "tokenizer.json is not valid JSON: [json.exception.parse_error.101] parse error at line 1, "
       "column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal"},
      {"null", "the tokenizer file is not a JSON object"},
      {"[]", "the tokenizer file is not a JSON object"},
      {"{}", "the tokenizer file has no model"},
      {bert.substr(0, bert.size() / 2),
       "tokenizer.json is not valid JSON: [json.exception.parse_error.101] parse error at line "
       "15706, column 4: syntax error while parsing object key - unexpected end of input; "
       "expected string literal"},
      {mini(nullptr, nullptr, nullptr, {{"type", "WordPiece"}, {"vocab", {{"a", -1}}}}),
       "WordPiece: the id of \"a\" is not a valid id"},
      {unigram({{"a", "b"}}), "Unigram: \"vocab\" must be an array"},
      {unigram(json::array({json::array({"a", "b"})})),
       "Unigram: every vocabulary entry must be [piece, score]"},
      {unigram(json::array({json::array({"a", 0.0})}), 5),
       "Unigram error: `unk_id` is larger than vocabulary size"},
      {unigram(json::array({json::array({"a", 0.0})}), 1),
       "Unigram error: `unk_id` is larger than vocabulary size"},
      {mini(nullptr, nullptr, nullptr,
            {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", {"a b"}}}),
       "BPE: merge token `b` is not in the vocabulary"},
      {mini(nullptr, nullptr, nullptr,
            {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", {"ab"}}}),
       "BPE: merge \"ab\" is not a pair"},
      {mini({{"type", "Replace"}, {"pattern", {{"Regex", "("}}}, {"content", ""}}, nullptr,
            nullptr),
       "Replace: invalid regular expression \"(\": end pattern with unmatched parenthesis"},
      {mini({{"type", "Precompiled"}, {"precompiled_charsmap", "!!!!"}}, nullptr, nullptr),
       "Precompiled: \"precompiled_charsmap\" is not valid base64"},
      {mini({{"type", "Precompiled"}, {"precompiled_charsmap", "CAAAAAEA"}}, nullptr, nullptr),
       "Precompiled: the charsmap is truncated"},
      {mini(nullptr, {{"type", "Metaspace"}, {"replacement", "ab"}}, nullptr),
       "Metaspace: \"replacement\" must be one character"},
      {mini(nullptr,
            {{"type", "Metaspace"},
             {"replacement", "_"},
             {"add_prefix_space", false},
             {"prepend_scheme", "always"}},
            nullptr),
       "Metaspace: add_prefix_space does not match declared prepend_scheme"},
      {mini(nullptr, nullptr, {{"type", "TemplateProcessing"}, {"single", {"[CLS]", "$A"}}}),
       "TemplateProcessing: a template piece must be a Sequence or a SpecialToken"},
      {mini(nullptr, nullptr, {{"type", "BertProcessing"}, {"sep", {"[SEP]"}}}),
       "BertProcessing: \"sep\" must be [token, id]"},
  };
  for (const Case& c : cases) {
    auto t = vell::Tokenizer::from_json(c.file);
    // The label is cut to 200 characters because one of the cases is half of the real
    // tokenizer.json.
    ASSERT_FALSE(t) << c.file.substr(0, 200);
    EXPECT_EQ(t.error(), c.message) << c.file.substr(0, 200);
  }
}

// An older Metaspace entry has add_prefix_space but no prepend_scheme. With false it must behave
// like the scheme "never", and the missing "split" must behave like true.
TEST(TokenizerFile, LegacyMetaspaceWithoutPrefixMeansNever) {
  const json legacy = {
      {"type", "Metaspace"}, {"replacement", "\xe2\x96\x81"}, {"add_prefix_space", false}};
  const json modern = {{"type", "Metaspace"},
                       {"replacement", "\xe2\x96\x81"},
                       {"prepend_scheme", "never"},
                       {"split", true}};
  // The vocabulary tells "a" (1) from the marked "a" (2), so the ids reveal where a marker was
  // put.
  const json model = {{"type", "WordLevel"},
                      {"unk_token", "[UNK]"},
                      {"vocab",
                       {{"[UNK]", 0},
                        {"a", 1},
                        {"\xe2\x96\x81"
                         "a",
                         2}}}};
  auto a = vell::Tokenizer::from_json(mini(nullptr, legacy, nullptr, model));
  auto b = vell::Tokenizer::from_json(mini(nullptr, modern, nullptr, model));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // The first word has no marker and gives 1; the space before the second becomes its marker and
  // gives 2. Prepending a marker would turn the first id into 2 as well.
  EXPECT_EQ(ids(*a, "a a"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ids(*a, "a a"), ids(*b, "a a"));
}

// A piece far longer than the call stack is deep, and a piece listed twice,
// which keeps its last id as in the id map.
TEST(TokenizerFile, UnigramTakesVeryLongAndRepeatedPieces) {
  // An array of pairs, as the Unigram format requires; an object could not hold "b" twice. The
  // position in the array is the id, so the two entries for "b" are 2 and 4.
  json vocab = json::array();
  for (const auto& [piece, score] :
       std::vector<std::pair<std::string, double>>{{"<unk>", 0.0},
                                                   {"a", -1.0},
                                                   {"b", -1.0},
                                                   {std::string(1 << 20, 'a'), -1.0},
                                                   {"b", -2.0},
                                                   {"ab", -1.5}})
    vocab.push_back(json::array({piece, score}));
  const json model = {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}};
  auto t = vell::Tokenizer::from_json(mini(nullptr, {{"type", "WhitespaceSplit"}}, nullptr, model));
  ASSERT_TRUE(t) << t.error();
  // "aaa" has no piece of its own and splits into three times 1. "b" gives 4, the later of its two
  // ids. "ab" stays whole as 5 because its score of -1.5 beats "a" plus "b", which comes to -2 at
  // best.
  EXPECT_EQ(ids(*t, "aaa b ab", false), (std::vector<std::int64_t>{1, 1, 1, 4, 5}));
}

// Each of the two stray bytes becomes one U+FFFD (EF BF BD), so the result must equal that of the
// same text with the replacement characters written out.
TEST(TokenizerFile, InvalidUtf8IsReplacedNotRejected) {
  auto t = bert_files().load();
  ASSERT_TRUE(t);
  auto bad = t->encode(std::string("caf\xC3 ok\xFF"), true);
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ(bad->ids, ids(*t, "caf\xEF\xBF\xBD ok\xEF\xBF\xBD"));
}

// The model names "[UNK]" as its unknown token, but the vocabulary lacks it. That does not stop
// the load, nor the encoding of known words. Only a word that needs the unknown token fails, with
// an error that names it.
TEST(TokenizerFile, MissingUnknownTokenFailsTheEncoding) {
  const json model = {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", {{"a", 0}}}};
  auto t = vell::Tokenizer::from_json(mini(nullptr, {{"type", "WhitespaceSplit"}}, nullptr, model));
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(t->encode("a a", false));
  auto e = t->encode("a z", false);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("[UNK]"), std::string::npos);
}

// Computes the expected batch on one thread, then lets 8 threads encode the same texts 20 times
// each through one const tokenizer. Any shared state changed during encoding could show up as a
// differing batch.
TEST(TokenizerConcurrency, SharedTokenizerGivesTheSameBatchesOnEveryThread) {
  // The texts mix accents, CJK, an emoji and double spaces, and end in 0 to 6 exclamation marks,
  // so their lengths differ and the batch needs padding.
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    texts.push_back("Text number " + std::to_string(i) +
                    ":  caf\xC3\xA9, \xE6\x9D\xB1\xE4\xBA\xAC, emoji \xF0\x9F\x98\x80 and "
                    "some longer words to split <lr> " +
                    std::string(static_cast<std::size_t>(i % 7), '!'));
  }
  // BERT's pipeline, and one whose normalizer runs a regular expression.
  for (const char* dir : {"bert-base-uncased", "wordpiece"}) {
    const fs::path d = fs::path(VELL_TEST_DATA) / "tokenizer" / dir;
    auto loaded = vell::Tokenizer::load(slurp(d / "tokenizer.json"), slurp(d / "config.json"),
                                        slurp(d / "special_tokens_map.json"),
                                        slurp(d / "tokenizer_config.json"));
    ASSERT_TRUE(loaded) << loaded.error();
    const vell::Tokenizer& t = *loaded;
    auto expected = t.encode_batch(texts);
    ASSERT_TRUE(expected);
    // One counter per thread. Each thread writes only its own element, so no lock is needed. That
    // would not hold for std::vector<bool>, whose elements share bytes.
    std::vector<int> same(8, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
      // `k` is captured by value because the loop changes it while the threads run. The rest is
      // captured by reference and has to outlive the threads.
      threads.emplace_back([&, k] {
        for (int round = 0; round < 20; ++round) {
          auto b = t.encode_batch(texts);
          // A failed encoding counts as a mismatch. The threads only count, and the assertions are
          // left to the main thread.
          same[k] += b && b->ids == expected->ids && b->attention_mask == expected->attention_mask;
        }
      });
    }
    // Joining comes before the counters are read, and before the tokenizer and the expected batch
    // go out of scope at the end of this pass.
    for (auto& th : threads) th.join();
    for (int k = 0; k < 8; ++k) EXPECT_EQ(same[k], 20) << dir << " thread " << k;
  }
}

}  // namespace
