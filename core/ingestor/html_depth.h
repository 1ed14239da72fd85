// A bound on the depth of the tree an HTML document builds. The tree builder checks the
// stack of open elements for most start tags, so a document nested 200,000 deep costs
// time that grows with the square of its depth. Browsers stop nesting at a fixed depth
// (Blink at 512) and attach deeper elements at that level; this does the same before
// the parse.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

inline constexpr std::size_t kMaxHtmlDepth = 512;

// The document with every start tag that would open an element deeper than `max_depth`
// (and its end tag) replaced by a self-closing <wbr/>, which keeps the text around it in
// separate text nodes as the element did. Raw text elements (script, style, ...) and the
// first noscript or template on a path are kept, so what is skipped stays skipped. The
// same is done to formatting elements (b, i, font, ...) beyond 3 left open at a time:
// the parser copies every one of them again after each block that ends them, so a run
// of short paragraphs would otherwise make new elements quadratically. None when the
// document needs neither, which is every ordinary page.
std::optional<std::string> flatten_deep_html(std::string_view html,
                                             std::size_t max_depth = kMaxHtmlDepth);

}  // namespace vell
