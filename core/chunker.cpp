#include "core/chunker.h"

#include "core/text.h"

namespace vell {
namespace {

// Byte length of the UTF-8 sequence led by `lead` (the text is valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::vector<std::string> cut(std::string_view text, std::uint64_t size, std::uint64_t overlap) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const std::uint64_t n = count_code_points(text);
  if (n <= size || size == 0) {
    out.emplace_back(text);
    return out;
  }
  // A window that does not advance would never reach the end.
  const std::uint64_t step = overlap < size ? size - overlap : size;
  out.reserve(static_cast<std::size_t>((n - size + step - 1) / step + 1));

  // Walk byte offsets instead of decoding to code points: each window is a
  // byte range of the input, and the next start lies inside the current window.
  std::size_t begin = 0;
  std::uint64_t start = 0;
  for (;;) {
    std::size_t end = begin;
    std::size_t next_begin = begin;
    for (std::uint64_t k = 0; k < size && end < text.size(); ++k) {
      if (k == step) next_begin = end;
      end += sequence_length(static_cast<unsigned char>(text[end]));
    }
    out.emplace_back(text.substr(begin, end - begin));
    if (start + size >= n) break;
    start += step;
    begin = step == size ? end : next_begin;
  }
  return out;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size,
                                    std::uint64_t chunk_overlap) {
  if (is_valid_utf8(text)) return cut(text, chunk_size, chunk_overlap);
  const std::string repaired = utf8_lossy(text);
  return cut(repaired, chunk_size, chunk_overlap);
}

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  if (since_epoch.count() < 0) return "0";
  // Truncation equals flooring for non-negative durations.
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::string now_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

}  // namespace vell
