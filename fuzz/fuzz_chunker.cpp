// chunk_text on any bytes and any settings: it ends, every chunk is valid
// UTF-8, and within the limit the windows overlap exactly and rebuild the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/chunker.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Small settings reach every branch; the first two bytes choose them.
  const std::uint64_t chunk_size = data[0] % 24;
  const std::uint64_t overlap = data[1] % 24;
  const std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto chunks = vell::chunk_text(raw, chunk_size, overlap);

  const std::string text = vell::utf8_lossy(raw);
  if (text.empty()) {
    if (!chunks.empty()) std::abort();
    return 0;
  }
  for (const auto& c : chunks)
    if (c.empty() || !vell::is_valid_utf8(c)) std::abort();
  if (chunk_size == 0 || overlap >= chunk_size) return 0;

  std::string rebuilt;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const std::string& c = chunks[k];
    const std::size_t n = vell::count_code_points(c);
    if (n > chunk_size || (k + 1 < chunks.size() && n != chunk_size)) std::abort();
    std::size_t pos = 0;
    for (std::uint64_t s = 0; k > 0 && s < overlap; ++s) vell::next_code_point(c, pos);
    if (k > 0 && rebuilt.compare(rebuilt.size() - pos, pos, c, 0, pos) != 0) std::abort();
    rebuilt.append(c, pos);
  }
  if (rebuilt != text) std::abort();
  return 0;
}
