// Every fixture tokenizer against the encodings the reference library gives
// (tests/data/tokenizer/goldens, made by scripts/tokenizer/goldens.mjs).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/tokenizer/tokenizer.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both roots come from macros the build has to define. The fixtures under kData are expected to be
// there, while a directory under kShared may be absent, in which case the test that needs it is
// skipped.
const fs::path kData = fs::path(VELL_TEST_DATA) / "tokenizer";
const fs::path kShared = fs::path(VELL_SHARED_DATA);

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error here,
// so the failure shows up later, in whatever parses the text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::int64_t> ints(const json& v) { return v.get<std::vector<std::int64_t>>(); }

// Makes a short label for failure messages from the first 60 bytes of the text. The cut counts
// bytes, so it can fall inside a multi-byte character.
std::string show(const std::string& text) {
  std::string out;
  for (const char c : text.substr(0, 60)) {
    // Without the cast, the bytes of non-ASCII characters would be negative where char is signed
    // and would be taken for control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20) {
      out += "\\x" + std::to_string(b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// EXPECT rather than ASSERT, so one bad row reports all three arrays and the caller goes on to the
// next text. `want` is const, so all three keys must be present in it.
void expect_row(const vell::Encoding& got, const json& want, const std::string& what) {
  EXPECT_EQ(got.ids, ints(want["ids"])) << what;
  EXPECT_EQ(got.type_ids, ints(want["type_ids"])) << what;
  EXPECT_EQ(got.attention_mask, ints(want["attention_mask"])) << what;
}

// Where the runner knowingly differs from the reference: regular expressions run
// on the installed Oniguruma, whose Unicode 15 tables lack the letters Unicode 16
// added (U+1C89, U+A7CB), which the reference's own Oniguruma build knows.
// Everything else (character classes, lower-casing, normal forms) follows the
// reference's tables; see core/tokenizer/unicode_tables.inc.
struct KnownDifference {
  const char* fixture;
  // Index into the "texts" array of the golden file. Inserting or reordering texts there means
  // this number has to follow.
  std::size_t text;
};
constexpr KnownDifference kKnownDifferences[] = {
    {"variant_split_isolated_invert", 19},
};

bool known_difference(const std::string& fixture, std::size_t text) {
  for (const auto& d : kKnownDifferences) {
    if (fixture == d.fixture && text == d.text) return true;
  }
  return false;
}

class Golden : public testing::TestWithParam<std::string> {};

// Works in two stages. The tokenizer file alone is checked text by text, with and without special
// tokens. Then, if the golden has a "runner" section, the tokenizer is loaded with its companion
// files and checked through encode_batch.
TEST_P(Golden, MatchesReference) {
  const json golden = json::parse(slurp(kData / "goldens" / (GetParam() + ".json")));
  fs::path dir;
  fs::path file;
  if (golden["fixture"].contains("shared")) {
    dir = kShared / golden["fixture"]["shared"].get<std::string>();
    file = dir / "tokenizer.json";
    if (!fs::exists(file)) GTEST_SKIP() << "shared data not present: " << dir;
  } else {
    file = kData / golden["fixture"]["data"].get<std::string>();
    dir = file.parent_path();
  }
  const std::vector<std::string> texts = golden["texts"].get<std::vector<std::string>>();

  auto tokenizer = vell::Tokenizer::from_json(slurp(file));
  ASSERT_TRUE(tokenizer) << tokenizer.error();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Only this loop consults the list of differences; the runner loops below compare every text.
    if (known_difference(GetParam(), i)) continue;
    const std::string what = "text " + std::to_string(i) + " \"" + show(texts[i]) + "\"";
    auto with = tokenizer->encode(texts[i], true);
    ASSERT_TRUE(with) << with.error();
    expect_row(*with, golden["file"][i]["special"], what + " with special tokens");
    auto plain = tokenizer->encode(texts[i], false);
    ASSERT_TRUE(plain) << plain.error();
    expect_row(*plain, golden["file"][i]["plain"], what + " without special tokens");
  }

  if (!golden.contains("runner")) return;
  const json& runner = golden["runner"];
  auto loaded = vell::Tokenizer::load(slurp(file), slurp(dir / "config.json"),
                                      slurp(dir / "special_tokens_map.json"),
                                      slurp(dir / "tokenizer_config.json"));
  ASSERT_TRUE(loaded) << loaded.error();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // In a batch of one, the flat arrays are exactly that text's row, so they can be compared
    // whole.
    auto batch = loaded->encode_batch(std::span(&texts[i], 1));
    ASSERT_TRUE(batch) << batch.error();
    vell::Encoding row{batch->ids, batch->type_ids, batch->attention_mask};
    expect_row(row, runner["singles"][i], "runner text " + std::to_string(i));
    EXPECT_LE(batch->length, runner["max_length"].get<std::size_t>());
  }
  const auto batch_texts = runner["batch_texts"].get<std::vector<std::string>>();
  auto batch = loaded->encode_batch(batch_texts);
  ASSERT_TRUE(batch) << batch.error();
  // Fatal on mismatch, because the loop below uses `rows` to index the expected rows.
  ASSERT_EQ(batch->rows, batch_texts.size());
  for (std::size_t r = 0; r < batch->rows; ++r) {
    // The batch arrays are flat, row after row, each `length` long: with a length of 7, row 1 is
    // the range from 7 up to, not including, 14.
    const auto at = [&](const std::vector<std::int64_t>& v) {
      return std::vector<std::int64_t>(v.begin() + r * batch->length,
                                       v.begin() + (r + 1) * batch->length);
    };
    vell::Encoding row{at(batch->ids), at(batch->type_ids), at(batch->attention_mask)};
    expect_row(row, runner["batch"][r], "batch row " + std::to_string(r));
  }
}

// Evaluated when the tests are registered, before any of them runs. A new golden file becomes a
// test by being in the directory, and a missing directory throws.
std::vector<std::string> golden_names() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kData / "goldens")) {
    names.push_back(e.path().stem().string());
  }
  // Directory iteration has no defined order; sorting keeps the order of the tests stable.
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Golden, testing::ValuesIn(golden_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // wants unique names. Two goldens that differ only in punctuation, such
                           // as "a-b" and "a_b", would collide.
                           std::string n = info.param;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
