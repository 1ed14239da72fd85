// UTF-8 helpers shared by every module that handles outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vell {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Strict UTF-8 (no overlong forms, surrogates or code points above U+10FFFF),
// checked with the widest vector instructions the CPU has.
bool is_valid_utf8(std::string_view bytes);

// The same check one byte at a time: the reference the vector check is tested
// against.
bool is_valid_utf8_scalar(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart (as the
// WHATWG decoder and Rust's from_utf8_lossy do).
std::string utf8_lossy(std::string_view bytes);

// Reads one code point of valid UTF-8 at `pos` and advances it.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

std::size_t count_code_points(std::string_view utf8);

// Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes White_Space characters at both ends, nothing inside.
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

}  // namespace vell
