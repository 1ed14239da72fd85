// Cutting extracted text into overlapping windows of characters, and the
// Unix-second timestamps kept with chunks and conversations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// Windows of `chunk_size` Unicode scalar values, consecutive windows sharing
// `chunk_overlap` of them; the last window ends at the end of the text.
// Expects chunk_size >= 1 and chunk_overlap < chunk_size. Outside that, it
// still ends and loses nothing: chunk_size 0 gives the whole text as one chunk,
// an overlap of chunk_size or more is dropped (the windows abut).
// Invalid UTF-8 is replaced by U+FFFD before cutting.
std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size,
                                    std::uint64_t chunk_overlap);

// Whole seconds since 1970-01-01 00:00:00 UTC in decimal; "0" before then.
std::string format_timestamp(std::chrono::system_clock::time_point t);
std::string now_timestamp();

}  // namespace vell
