// HTML documents to the plain text that is indexed.
#pragma once

#include <string>
#include <string_view>

namespace vell {

// Parses `text` as an HTML document and joins with "\n" the trimmed, non-empty text
// nodes under the root element, in document order, leaving out everything inside
// script, style and noscript elements. Not trimmed as a whole. Never fails.
std::string html_to_text(std::string_view text);

}  // namespace vell
