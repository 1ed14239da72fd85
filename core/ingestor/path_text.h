// How file paths become text: for chunks, messages and extension routing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vell {

// The path's bytes as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Text after the last "." of the last component, lower-cased (full Unicode). Empty when
// the component is missing or "..", holds no ".", has its only "." first, ends with ".",
// or when the extension is not valid UTF-8.
std::string path_extension(const std::filesystem::path& path);

// Full Unicode lower-casing (special casing of U+0130 and the final sigma included).
// Invalid UTF-8 is replaced by U+FFFD first.
std::string unicode_lowercase(std::string_view utf8);

}  // namespace vell
