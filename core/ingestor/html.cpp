#include "core/ingestor/html.h"

#include <gumbo.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/ingestor/html_depth.h"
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

// Ranges of `src` that are raw text of noscript elements, sorted and merged.
std::vector<std::pair<std::size_t, std::size_t>> noscript_ranges(const GumboOutput* doc,
                                                                 std::string_view src) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  collect_noscript_ranges(doc->root, src, ranges);
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

struct Parsed {
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;
  explicit Parsed(std::string_view text) {
    options.max_errors = 0;  // parse errors are of no use here; broken pages have many
    output = gumbo_parse_with_options(&options, text.data(), text.size());
  }
  ~Parsed() {
    if (output != nullptr) gumbo_destroy_output(&options, output);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};

}  // namespace

std::string html_to_text(std::string_view html) {
  const std::optional<std::string> flat = flatten_deep_html(html);
  const std::string_view text = flat ? std::string_view(*flat) : html;
  auto parsed = std::make_unique<Parsed>(text);
  std::string out;
  if (parsed->output == nullptr) return out;
  // Parse again without the noscript contents when there are any, so that the tree is
  // the one a parser with scripting on builds (noscript text left out either way).
  std::string source;
  if (const auto ranges = noscript_ranges(parsed->output, text); !ranges.empty()) {
    std::size_t at = 0;
    for (const auto& [b, e] : ranges) {
      source.append(text.substr(at, b - at));
      at = e;
    }
    source.append(text.substr(at));
    parsed = std::make_unique<Parsed>(source);
    if (parsed->output == nullptr) return out;
  }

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
  std::vector<const GumboNode*> stack{parsed->output->root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n == nullptr || !is_text(n)) flush();
    if (n == nullptr) continue;
    if (is_text(n)) {
      run += n->v.text.text;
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
  return out;
}

}  // namespace vell
