// Tokenizer throughput on chunk-sized texts (about 500 characters, the size the
// ingest command embeds), per fixture tokenizer, single-threaded:
//   bench_tokenizer
// prints texts/s, MB/s and microseconds per text; then the time to load each
// tokenizer, which every question pays, and that of a unigram vocabulary of
// multilingual size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/tokenizer/tokenizer.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error, so a fixture without one of
// its companion files still yields a complete Files.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Text i starts at piece i % 7 and steps by 3. As 3 and 7 share no factor, a text goes through all
// seven pieces before repeating one: text 0 takes 0, 3, 6, 2, 5, 1, 4. The result is the same on
// every run.
std::vector<std::string> chunks() {
  const std::vector<std::string> pieces = {
      "The quick brown fox jumps over the lazy dog. ",
      "Natural language processing turns text into vectors; ",
      "caf\xC3\xA9, na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 and \xC3\x85ngstr\xC3\xB6m. ",
      "\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAF\xE6\x97\xA5\xE6\x9C\xAC\xE3\x81\xAE\xE9\xA6\x96"
      "\xE9\x83\xBD\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82 ",
      "Numbers like 2024, 3.14159 and 1,000,000 appear too. ",
      "Emoji \xF0\x9F\x98\x80 and symbols \xE2\x82\xAC\xC2\xA7 show up in notes. ",
      "Meeting notes: discuss the quarterly budget, hiring plans and the roadmap. ",
  };
  std::vector<std::string> out;
  for (int i = 0; i < 256; ++i) {
    std::string s;
    // Whole pieces are appended until 500 bytes are reached, so a text may run over by less than
    // one piece and no UTF-8 sequence is split.
    for (int k = 0; s.size() < 500; ++k) s += pieces[(i + k * 3) % pieces.size()];
    out.push_back(s);
  }
  return out;
}

void run(const char* label, const vell::Tokenizer& t, const std::vector<std::string>& texts) {
  std::size_t bytes = 0, tokens = 0;
  for (const auto& s : texts) bytes += s.size();
  // Two untimed passes come first, so that one-time costs such as cold caches stay out of the
  // figures.
  for (int warm = 0; warm < 2; ++warm) (void)t.encode_batch(texts);
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  double elapsed = 0;
  // The clock is read after whole rounds, so the text count is exact and at least one second is
  // measured, however fast the tokenizer is.
  do {
    for (std::size_t i = 0; i < texts.size(); i += 32) {
      const std::size_t n = std::min<std::size_t>(32, texts.size() - i);
      auto b = t.encode_batch(std::span<const std::string>(texts.data() + i, n));
      // Rounds repeat the same texts, so tokens are counted in the first one alone. Summing the
      // mask leaves padding out of the count.
      if (b && rounds == 0) {
        for (auto m : b->attention_mask) tokens += static_cast<std::size_t>(m);
      }
    }
    ++rounds;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < 1.0);
  // With 256 texts, 40 rounds in 1.0 s are 10,240 texts/s, or about 97.7 us per text. MB here
  // means 1e6 bytes.
  const double n = static_cast<double>(rounds) * static_cast<double>(texts.size());
  std::printf("%-22s %9.0f texts/s %7.1f MB/s %7.1f us/text %6.1f tokens/text\n", label,
              n / elapsed, static_cast<double>(bytes) * rounds / elapsed / 1e6, elapsed / n * 1e6,
              static_cast<double>(tokens) / static_cast<double>(texts.size()));
}

// The contents are held in memory so that load times exclude disk reads. files() fills the members
// by position, so their order must match its initializer.
struct Files {
  std::string tokenizer, config, special, tokenizer_config;
};

Files files(const fs::path& dir) {
  return {slurp(dir / "tokenizer.json"), slurp(dir / "config.json"),
          slurp(dir / "special_tokens_map.json"), slurp(dir / "tokenizer_config.json")};
}

// Every question loads the tokenizer again: the best of five loads.
double load_ms(const Files& f) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto t = vell::Tokenizer::load(f.tokenizer, f.config, f.special, f.tokenizer_config);
    // Taken while `t` is still alive, which keeps its destruction out of the measured time.
    const auto t1 = std::chrono::steady_clock::now();
    // A refused load gives -1, which no measured time can be, and is printed as such in the load
    // table.
    if (!t) return -1;
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// The unigram fixture grown to the size of a multilingual vocabulary (250,000
// pieces of Latin letters, kana and ideographs, as XLM-R style models have).
Files large_unigram(const fs::path& dir) {
  Files f = files(dir);
  auto j = nlohmann::json::parse(f.tokenizer);
  // A reference into `j`: pieces pushed here are part of the document dumped at the end.
  auto& vocab = j["model"]["vocab"];
  std::set<std::string> seen;
  for (const auto& e : vocab) seen.insert(e[0].get<std::string>());
  // Latin letters, hiragana and common ideographs, as UTF-8.
  std::vector<std::string> letters;
  // Appends `count` consecutive code points from `first`. The three calls below give 26 + 40 + 60
  // = 126 letters.
  auto add = [&](char32_t first, int count) {
    for (char32_t c = first; c < first + static_cast<char32_t>(count); ++c) {
      std::string u;
      vell::append_utf8(u, c);
      letters.push_back(u);
    }
  };
  add(U'a', 26);
  add(U'\u3042', 40);
  add(U'\u4E00', 60);
  // The fixed seed and the plain use of rng() with % give the same vocabulary on every run, so
  // load times can be compared.
  std::mt19937 rng(7);
  while (vocab.size() < 250000) {
    // U+2581, the mark SentencePiece puts at the start of a word.
    std::string piece = "\xE2\x96\x81";
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) piece += letters[rng() % letters.size()];
    // Repeats are frequent among short pieces (one letter allows just 126). They are skipped, and
    // the loop goes on until the vocabulary itself has 250,000 entries.
    if (!seen.insert(piece).second) continue;
    // The braces make a JSON array of piece and score; scores run from -1.00 down to -15.99.
    vocab.push_back({piece, -1.0 - static_cast<double>(rng() % 1500) / 100.0});
  }
  f.tokenizer = j.dump();
  return f;
}

}  // namespace

int main() {
  const fs::path data = fs::path(VELL_SOURCE_DIR) / "tests/data/tokenizer";
  const fs::path shared = fs::path(VELL_SOURCE_DIR).parent_path() / "shared/data/tokenizer";
  const auto texts = chunks();
  std::printf("%zu texts of about 500 bytes, batches of 32, one thread\n", texts.size());
  std::vector<std::pair<std::string, double>> loads;
  struct Set {
    const char* label;
    fs::path dir;
  };
  for (const Set& s :
       {Set{"bert-base-uncased", data / "bert-base-uncased"},
        Set{"unigram (synthetic)", data / "unigram"}, Set{"bpe (synthetic)", data / "bpe"},
        Set{"xlm-r unigram (shared)", shared / "xlmr_unigram_nmt_nfkc"}}) {
    // A fixture that is not there is left out without a message; the shared ones live outside this
    // source tree.
    if (!fs::exists(s.dir / "tokenizer.json")) continue;
    const Files f = files(s.dir);
    auto t = vell::Tokenizer::load(f.tokenizer, f.config, f.special, f.tokenizer_config);
    if (!t) {
      std::printf("%s: %s\n", s.label, t.error().c_str());
      continue;
    }
    run(s.label, *t, texts);
    // Load times are collected here and printed after the throughput lines, so the two tables do
    // not mix.
    loads.emplace_back(s.label, load_ms(f));
  }
  loads.emplace_back("unigram, 250,000 pieces", load_ms(large_unigram(data / "unigram")));
  std::printf("\nload (Tokenizer::load of the files' bytes, best of 5)\n");
  for (const auto& [label, ms] : loads) std::printf("%-24s %8.1f ms\n", label.c_str(), ms);
  return 0;
}
