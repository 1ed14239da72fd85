/*
 * Turns a file's size into a byte ceiling paired with the phrase that explains it, and words the
 * refusal when the ceiling is passed.
 */
#include "core/ingestor/limits.h"

#include <algorithm>
#include <limits>

namespace vell {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kExpansionFactor = 64;
constexpr std::uint64_t kInflateFactor = 32;

ByteLimit times_size(std::uint64_t factor, std::uint64_t file_size, std::string_view rule) {
  // Clamping the size before multiplying keeps a huge file_size from wrapping around to a tiny
  // limit; beyond this size the result stays just under the 64-bit maximum.
  const std::uint64_t most = (std::numeric_limits<std::uint64_t>::max() - kMiB) / factor;
  return {std::min(file_size, most) * factor + kMiB, rule};
}
constexpr std::uint64_t kTagTextCap = 16 * kMiB;

}  // namespace

ByteLimit expansion_limit(std::uint64_t file_size) {
  return times_size(kExpansionFactor, file_size, "64 times the file's size plus 1 MiB");
}

ByteLimit inflate_limit(std::uint64_t file_size) {
  return times_size(kInflateFactor, file_size, "32 times the file's size plus 1 MiB");
}

ByteLimit tag_text_limit(std::uint64_t file_size) {
  const ByteLimit e = expansion_limit(file_size);
  // At 245,760 bytes the expansion limit is exactly 16 MiB (15 MiB + 1 MiB); larger files get the
  // cap and its own rule text.
  if (e.bytes <= kTagTextCap) return e;
  return {kTagTextCap, "16 MiB of tag text"};
}

std::string over_limit(std::string_view what, const ByteLimit& limit) {
  std::string s(what);
  s += " exceeds the limit of ";
  s += std::to_string(limit.bytes);
  s += " bytes (";
  s += limit.rule;
  s += ')';
  return s;
}

}  // namespace vell
