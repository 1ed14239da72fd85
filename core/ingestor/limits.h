// How much a file may expand into while it is read. Readers check the sizes a file
// declares (zip entries, tag frames, atoms) and the text they build against these, so
// that a small crafted file cannot cost gigabytes of memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vell {

struct ByteLimit {
  std::uint64_t bytes = 0;
  std::string_view rule;  // how the limit was set, for the message
};

// Text derived from a file (shared strings named by many cells, the empty cells of a
// sparse sheet, tag frames): 64 times the file's size plus 1 MiB. Real workbooks that
// repeat a few long labels in every row come to about 15 times.
ByteLimit expansion_limit(std::uint64_t file_size);

// The parts of a package, inflated: 32 times the file's size plus 1 MiB (very regular
// sheets compress about 17-fold). Inflated parts are parsed whole, so this bounds memory.
ByteLimit inflate_limit(std::uint64_t file_size);

// The tags of one audio file: the expansion limit, and never more than 16 MiB.
ByteLimit tag_text_limit(std::uint64_t file_size);

// "{what} exceeds the limit of {n} bytes ({rule})".
std::string over_limit(std::string_view what, const ByteLimit& limit);

}  // namespace vell
