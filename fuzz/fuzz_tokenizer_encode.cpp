// Texts from outside through fixed fixture tokenizers: the first byte picks the
// tokenizer, the rest is the text (lines become a batch as well).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/tokenizer/tokenizer.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string here, so a missing fixture shows up only when
// the load that uses it fails.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<vell::Tokenizer> load_all() {
  // The fixtures are found from the path this source was compiled under, so the source tree must
  // still be there at run time.
  const fs::path data = fs::path(__FILE__).parent_path().parent_path() / "tests/data/tokenizer";
  std::vector<vell::Tokenizer> out;
  for (const char* dir : {"bert-base-uncased", "wordpiece", "unigram", "bpe"}) {
    const fs::path d = data / dir;
    auto t = vell::Tokenizer::load(slurp(d / "tokenizer.json"), slurp(d / "config.json"),
                                   slurp(d / "special_tokens_map.json"),
                                   slurp(d / "tokenizer_config.json"));
    if (!t) std::abort();  // the fixtures must load
    out.push_back(std::move(*t));
  }
  for (const char* file :
       {"added_flags.json", "split_empty_matches.json", "unigram_byte_fallback.json",
        "bpe_prefix_suffix.json", "metaspace_first.json", "nfkd_strip_accents_lowercase.json"}) {
    auto t = vell::Tokenizer::from_json(slurp(data / "variants" / file));
    if (!t) std::abort();
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<vell::Tokenizer> tokenizers = load_all();
  if (size == 0) return 0;
  // The two lists in load_all give 4 + 6 = 10 tokenizers, so a first byte of 23 picks index 3,
  // "bpe". Reordering or extending the lists changes which tokenizer a saved input reaches.
  const vell::Tokenizer& t = tokenizers[data[0] % tokenizers.size()];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)t.encode(text, true);
  (void)t.encode(text, false);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound includes text.size() so that a final empty line counts: "a\n" gives "a" and "", and
  // an empty text still gives a batch of one empty line.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  auto batch = t.encode_batch(lines);
  // A batch may fail; one that succeeds must hold exactly rows times length ids.
  if (batch && batch->ids.size() != batch->rows * batch->length) std::abort();
  return 0;
}
