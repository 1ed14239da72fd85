// Throughput of the text, Markdown, HTML and CSV readers (no embedding): a corpus is
// generated in a temporary folder and each file kind is indexed through its reader.
// Prints MB per second of input, best of several runs, beside the cost of the read and
// decode steps alone for comparison.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/chunker.h"
#include "core/ingestor/decode.h"
#include "core/ingestor/file_bytes.h"
#include "core/ingestor/spreadsheet.h"
#include "core/ingestor/text.h"

namespace fs = std::filesystem;

namespace {

// A lower bound: the generators stop at the first whole piece that reaches it, so files come out
// slightly larger than 16 MB.
constexpr std::size_t kTarget = 16 << 20;  // bytes per file kind
constexpr std::uint64_t kChunkSize = 1000;
constexpr std::uint64_t kChunkOverlap = 100;

// ASCII words are mixed with two- and three-byte UTF-8 characters, so decoding and cutting do not
// run on plain ASCII alone.
const char* const kWords[] = {"index", "vector", "answer", "question",  "local", "file",
                              "chunk", "model",  "search", "embedding", "store", "text",
                              "東京",  "資料",   "検索",   "データ",    "café",  "naïve"};

std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

std::string make_text(std::mt19937& rng) {
  std::string s;
  while (s.size() < kTarget) s += sentence(rng, 12) + ".\n";
  return s;
}

std::string make_markdown(std::mt19937& rng) {
  std::string s;
  // The section number goes into heading and link, so no two sections are identical.
  for (int n = 0; s.size() < kTarget; ++n) {
    s += "## Section " + std::to_string(n) + "\n\n" + sentence(rng, 20) + " *" + sentence(rng, 2) +
         "* and `code` [link](http://example.com/" + std::to_string(n) + ").\n\n- " +
         sentence(rng, 4) + "\n- " + sentence(rng, 4) + "\n\n```\n" + sentence(rng, 6) +
         "\n```\n\n";
  }
  return s;
}

std::string make_html(std::mt19937& rng) {
  std::string s =
      "<!DOCTYPE html><html><head><title>Bench</title><style>p{}</style></head><body>\n";
  for (int n = 0; s.size() < kTarget; ++n) {
    s += "<div class=\"c\"><h2>Part " + std::to_string(n) + "</h2><p>" + sentence(rng, 15) +
         " <b>" + sentence(rng, 2) + "</b> &amp; " + sentence(rng, 5) +
         "</p><script>var x = 1;</script><ul><li>" + sentence(rng, 3) + "</li></ul></div>\n";
  }
  // The closing tags are added after the size test, so the document is complete whatever its
  // length.
  return s + "</body></html>\n";
}

std::string make_csv(std::mt19937& rng) {
  std::string s = "id,name,city,note,amount\n";
  for (int n = 0; s.size() < kTarget; ++n) {
    // The note column holds a comma and doubled quotes inside a quoted field: with the words "a b"
    // the file has "a b, ""quoted""" and the value is a b, "quoted". A reader that merely splits
    // at commas would get six columns instead of five.
    s += std::to_string(n) + "," + sentence(rng, 1) + "," + sentence(rng, 1) + ",\"" +
         sentence(rng, 6) + ", \"\"quoted\"\"\"," + std::to_string(rng() % 100000) + "\n";
  }
  return s;
}

// Takes the fastest run, since other activity on the machine can only add time. `reps` must be at
// least 1, otherwise the start value 1e30 comes back.
double best_seconds(const std::function<void()>& run, int reps) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

}  // namespace

int main() {
  // The process id keeps two runs at the same time out of each other's folder.
  const fs::path dir =
      fs::temp_directory_path() / ("vell_bench_readers_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // All corpora draw from this one generator in the order of the table, so a new kind placed in
  // the middle changes the text of those after it.
  std::mt19937 rng(42);
  struct Kind {
    const char* label;
    const char* file;
    std::string data;
    bool spreadsheet;
  } kinds[] = {
      {"text (UTF-8)", "corpus.txt", make_text(rng), false},
      {"Markdown", "corpus.md", make_markdown(rng), false},
      {"HTML", "corpus.html", make_html(rng), false},
      {"CSV", "corpus.csv", make_csv(rng), true},
  };
  std::printf("%-14s %8s %12s %12s %12s %12s %8s\n", "kind", "MB", "read MB/s", "+decode MB/s",
              "cut MB/s", "reader MB/s", "chunks");
  for (auto& k : kinds) {
    const fs::path path = dir / k.file;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the first timed read.
    std::ofstream(path, std::ios::binary) << k.data;
    const double mb = static_cast<double>(k.data.size()) / (1 << 20);
    std::size_t chunks = 0;
    // The file has just been written, so these reads normally come from the page cache and show
    // the cost of copying rather than of the disk.
    const double t_read = best_seconds([&] { (void)vell::read_file_bytes(path); }, 5);
    const double t_decode = best_seconds(
        [&] {
          // The bytes are moved into decode_text, so every repetition reads the file again. The
          // "+decode" column is therefore read and decode together.
          auto b = vell::read_file_bytes(path);
          (void)vell::decode_text(std::move(b.value()));
        },
        5);
    // The chunker alone over the whole decoded file, for comparison with the reader.
    const double t_cut =
        best_seconds([&] { (void)vell::chunk_text(k.data, kChunkSize, kChunkOverlap); }, 5);
    const double t_reader = best_seconds(
        [&] {
          auto r = k.spreadsheet ? vell::ingest_spreadsheet(path, kChunkSize, kChunkOverlap)
                                 : vell::ingest_text(path, kChunkSize, kChunkOverlap);
          // The outcome is checked inside the timed function, because a reader that failed early
          // would otherwise show up as a very fast one.
          if (!r.ok()) {
            std::fprintf(stderr, "%s: %s\n", k.file, r.error().c_str());
            std::exit(1);
          }
          chunks = r->size();
        },
        5);
    std::printf("%-14s %8.1f %12.0f %12.0f %12.0f %12.0f %8zu\n", k.label, mb, mb / t_read,
                mb / t_decode, mb / t_cut, mb / t_reader, chunks);
  }
  // Shift_JIS goes through the converter rather than the UTF-8 check.
  {
    std::string sjis;
    // The first byte, 0x93, cannot begin a UTF-8 character, so the text is not valid UTF-8. The
    // buffer grows by whole units and never ends inside a two-byte character.
    const std::string unit = "\x93\x8C\x8B\x9E\x82\xCC\x8E\x91\x97\xBF, search the index. ";
    while (sjis.size() < kTarget) sjis += unit;
    const double mb = static_cast<double>(sjis.size()) / (1 << 20);
    // Decodes from memory, with no file involved, which is why the read, cut and reader columns
    // show a dash. `sjis` is passed without std::move, as all five runs need it.
    const double t = best_seconds([&] { (void)vell::decode_text(sjis); }, 5);
    std::printf("%-14s %8.1f %12s %12.0f %12s %12s %8s\n", "Shift_JIS", mb, "-", mb / t, "-", "-",
                "-");
  }
  // With an error_code a failed clean-up does not throw, and the run still returns 0 after its
  // results are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
