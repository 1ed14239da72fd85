#include "core/ingestor/limits.h"

#include <algorithm>
#include <limits>

namespace vell {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kExpansionFactor = 16;
constexpr std::uint64_t kTagTextCap = 16 * kMiB;

}  // namespace

ByteLimit expansion_limit(std::uint64_t file_size) {
  const std::uint64_t most = (std::numeric_limits<std::uint64_t>::max() - kMiB) / kExpansionFactor;
  return {std::min(file_size, most) * kExpansionFactor + kMiB,
          "16 times the file's size plus 1 MiB"};
}

ByteLimit tag_text_limit(std::uint64_t file_size) {
  const ByteLimit e = expansion_limit(file_size);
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
