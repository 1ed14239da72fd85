#include "core/ingestor/html.h"

#include <gumbo.h>
#include <strings.h>

#include <utility>
#include <vector>

#include "core/text.h"

namespace vell {
namespace {

bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
         n->type == GUMBO_NODE_CDATA;
}

bool is_skipped_element(const GumboNode* n) {
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return false;
  const GumboTag t = n->v.element.tag;
  return t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE || t == GUMBO_TAG_NOSCRIPT;
}

// The parser runs as with scripting off, where markup inside <noscript> is parsed as
// markup (and can leave the element). With scripting on, as in browsers, everything up to
// the matching end tag is raw text of the noscript element: these are those byte ranges.
std::size_t noscript_end(std::string_view src, std::size_t from) {
  for (std::size_t p = src.find("</", from); p != std::string_view::npos;
       p = src.find("</", p + 2)) {
    if (p + 10 > src.size()) return src.size();
    if (strncasecmp(src.data() + p + 2, "noscript", 8) != 0) continue;
    if (p + 10 == src.size()) return p;
    const char c = src[p + 10];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>')
      return p;
  }
  return src.size();
}

void collect_noscript_ranges(const GumboNode* root, std::string_view src,
                             std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = n->v.element;
    if (e.tag == GUMBO_TAG_NOSCRIPT && e.tag_namespace == GUMBO_NAMESPACE_HTML &&
        e.original_tag.length > 0) {
      const std::size_t begin = e.start_pos.offset + e.original_tag.length;
      if (begin <= src.size()) ranges.emplace_back(begin, noscript_end(src, begin));
    }
    for (unsigned i = e.children.length; i-- > 0;) {
      stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
    }
  }
}

}  // namespace

std::string html_to_text(std::string_view text) {
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
  std::string out;
  if (output == nullptr) return out;

  std::vector<std::pair<std::size_t, std::size_t>> raw;
  collect_noscript_ranges(output->root, text, raw);
  const auto in_raw_text = [&](const GumboNode* n) {
    const std::size_t off = n->v.text.start_pos.offset;
    for (const auto& [b, e] : raw) {
      if (off >= b && off < e) return true;
    }
    return false;
  };

  // Adjacent text siblings form one text node in the standard's tree (the parser splits
  // some, e.g. around ignored tags or foster-parented text), so they are joined first.
  std::string run;
  const auto flush = [&] {
    const std::string_view t = trim(run);
    if (!t.empty()) {
      if (!out.empty()) out += '\n';
      out.append(t);
    }
    run.clear();
  };

  // Children are pushed in reverse so they pop in document order; a null entry marks the
  // end of an element's children, where a pending text run ends.
  std::vector<const GumboNode*> stack{output->root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n == nullptr || !is_text(n)) flush();
    if (n == nullptr) continue;
    if (is_text(n)) {
      if (raw.empty() || !in_raw_text(n)) run += n->v.text.text;
      continue;
    }
    // Template contents are not children of the template in the document tree.
    if (n->type != GUMBO_NODE_ELEMENT || is_skipped_element(n)) continue;
    const GumboVector& kids = n->v.element.children;
    stack.push_back(nullptr);
    for (unsigned i = kids.length; i-- > 0;)
      stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }
  flush();
  gumbo_destroy_output(&options, output);
  return out;
}

}  // namespace vell
