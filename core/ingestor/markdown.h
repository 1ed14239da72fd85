// CommonMark text to the plain text that is indexed.
#pragma once

#include <string>
#include <string_view>

namespace vell {

// Text runs, code spans and code-block contents in document order; a line break per
// soft or hard break, per paragraph end (not in tight lists) and around code blocks.
// Link targets, titles and raw HTML contribute nothing. Not trimmed. Never fails.
std::string markdown_to_text(std::string_view text);

}  // namespace vell
