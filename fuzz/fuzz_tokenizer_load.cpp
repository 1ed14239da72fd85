// Tokenizer files from outside: any bytes must load or fail with a message,
// and what loads must encode without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  auto tokenizer = vell::Tokenizer::from_json(file);
  if (!tokenizer) return 0;
  static const std::vector<std::string> texts = {
      "Hello, world! don't", "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80  x\t\n", "",
      "[CLS] <s> <mask> 123 \xEF\xBC\xA1"};
  for (const std::string& t : texts) {
    (void)tokenizer->encode(t, true);
    (void)tokenizer->encode(t, false);
  }
  (void)tokenizer->encode_batch(texts);
  return 0;
}
