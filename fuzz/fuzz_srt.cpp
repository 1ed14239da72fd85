// parse_srt over arbitrary bytes: it must end, and its output must be valid, trimmed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ingestor/video.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = vell::parse_srt(input);
  if (!vell::is_valid_utf8(out)) std::abort();
  if (vell::trim(out).size() != out.size()) std::abort();
  // Cue text is the input's lines plus a space per line and a line feed per cue.
  if (vell::is_valid_utf8(input) && out.size() > 3 * size + 3) std::abort();
  return 0;
}
