#include "core/ingestor/html_depth.h"

#include <strings.h>

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

namespace vell {
namespace {

// How far down the stack an end tag looks for its element; beyond it the tag is left to
// the parser, which then ignores it or closes a shallower element.
constexpr std::size_t kEndTagSearch = 1024;
// How far down a start tag looks for the open element it closes (an li closes an li).
constexpr std::size_t kImpliedSearch = 8;

// Formatting elements (b, i, font, ...) that are open or were closed only implicitly are
// copied again after every block that ends them: with many of them, each short paragraph
// makes that many new elements. Beyond this many, further ones are flattened too.
constexpr std::size_t kMaxFormatting = 3;

constexpr std::string_view kFlat = "<wbr/>";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool one_of(std::string_view name, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool is_void(std::string_view n) {
  return one_of(n, {"area",  "base", "basefont", "bgsound", "br",    "col",     "embed",
                    "frame", "hr",   "image",    "img",     "input", "isindex", "keygen",
                    "link",  "meta", "param",    "source",  "track", "wbr"});
}

// Their content is text up to the matching end tag.
bool is_raw_text(std::string_view n) {
  return one_of(n,
                {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"});
}

bool is_formatting(std::string_view n) {
  return one_of(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                    "strong", "tt", "u"});
}

bool is_heading(std::string_view n) {
  return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6';
}

// Start tags that close an open element without its end tag, so that a long run of
// unclosed list items or paragraphs does not count as depth.
bool closes(std::string_view start, std::string_view open) {
  if (open == "p") {
    return one_of(start, {"address", "article", "aside",   "blockquote", "center",   "details",
                          "dialog",  "dir",     "div",     "dl",         "fieldset", "figcaption",
                          "figure",  "footer",  "form",    "header",     "hgroup",   "hr",
                          "listing", "main",    "menu",    "nav",        "ol",       "p",
                          "pre",     "section", "summary", "table",      "ul"}) ||
           is_heading(start) || start == "li" || start == "dd" || start == "dt";
  }
  if (start == "li") return open == "li";
  if (start == "dd" || start == "dt") return open == "dd" || open == "dt";
  if (start == "option") return open == "option";
  if (start == "optgroup") return open == "option" || open == "optgroup";
  if (start == "td" || start == "th") return open == "td" || open == "th";
  if (start == "tr") return one_of(open, {"td", "th", "tr"});
  if (start == "tbody" || start == "thead" || start == "tfoot") {
    return one_of(open, {"td", "th", "tr", "tbody", "thead", "tfoot", "caption", "colgroup"});
  }
  if (one_of(start, {"rb", "rt", "rp", "rtc"})) return one_of(open, {"rb", "rt", "rp"});
  if (is_heading(start)) return is_heading(open);
  if (one_of(start, {"a", "button", "nobr", "form"})) return open == start;
  return false;
}

bool is_boundary(std::string_view n) {
  return one_of(n, {"ul", "ol", "dl", "menu", "table", "select", "datalist", "template", "button",
                    "object", "applet", "marquee", "td", "th", "caption"});
}

// Start tags that leave foreign (SVG, MathML) content.
bool breaks_out(std::string_view n) {
  return one_of(n, {"b",   "big",   "blockquote", "body",  "br",    "center", "code",   "dd",
                    "div", "dl",    "dt",         "em",    "embed", "head",   "hr",     "i",
                    "img", "li",    "listing",    "menu",  "meta",  "nobr",   "ol",     "p",
                    "pre", "ruby",  "s",          "small", "span",  "strong", "strike", "sub",
                    "sup", "table", "tt",         "u",     "ul",    "var",    "font"}) ||
         is_heading(n);
}

struct Open {
  std::string name;
  bool flat = false;     // replaced: its end tag is replaced too
  bool foreign = false;  // its children are SVG or MathML content
  bool hides = false;    // a real noscript or template: its content is not text
};

class Scanner {
 public:
  Scanner(std::string_view s, std::size_t max_depth) : s_(s), max_depth_(max_depth) {}

  // Ranges of `s` to replace, in order.
  std::vector<std::pair<std::size_t, std::size_t>> run() {
    std::size_t i = 0;
    const std::size_t n = s_.size();
    while (i < n) {
      const std::size_t lt = s_.find('<', i);
      if (lt == std::string_view::npos || lt + 1 >= n) break;
      const char c = s_[lt + 1];
      std::size_t next = std::string_view::npos;
      if (c == '!') {
        next = markup_declaration(lt);
      } else if (c == '?') {
        next = to_gt(lt + 2);
      } else if (c == '/') {
        next = end_tag(lt);
      } else if (is_alpha(c)) {
        next = start_tag(lt);
      } else {
        next = lt + 1;
      }
      if (next == std::string_view::npos) break;
      i = next;
    }
    return std::move(replaced_);
  }

 private:
  bool foreign() const { return !stack_.empty() && stack_.back().foreign; }

  std::size_t to_gt(std::size_t from) const {
    const std::size_t gt = s_.find('>', from);
    return gt == std::string_view::npos ? gt : gt + 1;
  }

  std::size_t markup_declaration(std::size_t lt) const {
    const std::string_view rest = s_.substr(lt);
    if (rest.substr(0, 4) == "<!--") {
      if (rest.substr(4, 1) == ">") return lt + 5;
      if (rest.substr(4, 2) == "->") return lt + 6;
      for (std::size_t d = s_.find("--", lt + 4); d != std::string_view::npos;
           d = s_.find("--", d + 1)) {
        if (s_.substr(d + 2, 1) == ">") return d + 3;
        if (s_.substr(d + 2, 2) == "!>") return d + 4;
      }
      return std::string_view::npos;
    }
    if (foreign() && rest.substr(0, 9) == "<![CDATA[") {
      const std::size_t e = s_.find("]]>", lt + 9);
      return e == std::string_view::npos ? e : e + 3;
    }
    return to_gt(lt + 2);
  }

  // Reads a tag name from `i` (lower-cased) and its attributes up to the closing ">".
  // Returns the position after it, or npos when the input ends inside the tag.
  std::size_t tag(std::size_t i, std::string& name, bool& self_closing) const {
    const std::size_t n = s_.size();
    name.clear();
    while (i < n && !is_space(s_[i]) && s_[i] != '/' && s_[i] != '>') {
      const char c = s_[i++];
      name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    self_closing = false;
    for (;;) {
      while (i < n && is_space(s_[i])) ++i;
      if (i >= n) return std::string_view::npos;
      if (s_[i] == '>') return i + 1;
      if (s_[i] == '/') {
        if (i + 1 < n && s_[i + 1] == '>') {
          self_closing = true;
          return i + 2;
        }
        ++i;
        continue;
      }
      ++i;  // the first character of a name may be anything, "=" included
      while (i < n && !is_space(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=') ++i;
      while (i < n && is_space(s_[i])) ++i;
      if (i >= n || s_[i] != '=') continue;
      ++i;
      while (i < n && is_space(s_[i])) ++i;
      if (i < n && (s_[i] == '"' || s_[i] == '\'')) {
        const std::size_t q = s_.find(s_[i], i + 1);
        if (q == std::string_view::npos) return q;
        i = q + 1;
      } else {
        while (i < n && !is_space(s_[i]) && s_[i] != '>') ++i;
      }
    }
  }

  // Past the end tag of a raw text element, or npos when there is none.
  std::size_t raw_text_end(std::size_t from, std::string_view name) const {
    for (std::size_t p = s_.find("</", from); p != std::string_view::npos;
         p = s_.find("</", p + 2)) {
      const std::size_t after = p + 2 + name.size();
      if (after > s_.size()) return std::string_view::npos;
      if (strncasecmp(s_.data() + p + 2, name.data(), name.size()) != 0) continue;
      if (after == s_.size()) return std::string_view::npos;
      const char c = s_[after];
      if (is_space(c) || c == '/' || c == '>') return to_gt(after);
    }
    return std::string_view::npos;
  }

  std::size_t start_tag(std::size_t lt) {
    std::string name;
    bool self_closing = false;
    const std::size_t end = tag(lt + 1, name, self_closing);
    if (end == std::string_view::npos) return end;
    if (one_of(name, {"html", "head", "body", "frameset"})) return end;
    if (foreign() && breaks_out(name)) {
      while (!stack_.empty() && stack_.back().foreign) stack_.pop_back();
    }
    const bool in_foreign = foreign();
    if (!in_foreign) {
      if (name == "plaintext") return std::string_view::npos;  // the rest is text
      if (is_raw_text(name)) return raw_text_end(end, name);
      if (is_void(name)) return end;
      close_implied(name);
    } else if (self_closing) {
      return end;
    }
    Open e;
    e.name = std::move(name);
    const bool hides = !in_foreign && (e.name == "noscript" || e.name == "template");
    const bool formatting = !in_foreign && is_formatting(e.name);
    if ((stack_.size() >= max_depth_ && !(hides && hidden_ == 0)) ||
        (formatting && formatting_ >= kMaxFormatting)) {
      e.flat = true;
      e.foreign = in_foreign;
      replaced_.emplace_back(lt, end);
    } else if (in_foreign) {
      const Open& parent = stack_.back();
      const bool integration = one_of(
          parent.name,
          {"foreignobject", "desc", "title", "annotation-xml", "mi", "mo", "mn", "ms", "mtext"});
      e.foreign = !integration || e.name == "svg" || e.name == "math";
    } else {
      e.foreign = e.name == "svg" || e.name == "math";
      e.hides = hides;
      if (formatting) ++formatting_;
    }
    if (e.hides) ++hidden_;
    stack_.push_back(std::move(e));
    return end;
  }

  // Closes the lowest open element the start tag ends (a tr ends its td and the tr),
  // looking no further than the list or table that holds them.
  void close_implied(std::string_view name) {
    const std::size_t look = std::min(stack_.size(), kImpliedSearch);
    std::size_t found = stack_.size();
    for (std::size_t k = 0; k < look; ++k) {
      const std::size_t at = stack_.size() - 1 - k;
      if (closes(name, stack_[at].name)) {
        found = at;
      } else if (is_boundary(stack_[at].name)) {
        break;
      }
    }
    if (found < stack_.size()) pop_to(found);
  }

  void pop_to(std::size_t at) {
    while (stack_.size() > at) {
      if (stack_.back().hides) --hidden_;
      stack_.pop_back();
    }
  }

  std::size_t end_tag(std::size_t lt) {
    if (lt + 2 >= s_.size()) return std::string_view::npos;
    if (s_[lt + 2] == '>') return lt + 3;
    if (!is_alpha(s_[lt + 2])) return to_gt(lt + 2);
    std::string name;
    bool self_closing = false;
    const std::size_t end = tag(lt + 2, name, self_closing);
    if (end == std::string_view::npos) return end;
    bool flat = false;
    const std::size_t look = std::min(stack_.size(), kEndTagSearch);
    for (std::size_t k = 0; k < look; ++k) {
      const std::size_t at = stack_.size() - 1 - k;
      const std::string& open = stack_[at].name;
      if (open == name || (is_heading(name) && is_heading(open))) {
        flat = stack_[at].flat;
        if (flat) replaced_.emplace_back(lt, end);
        pop_to(at);
        break;
      }
    }
    if (!flat && is_formatting(name) && formatting_ > 0) --formatting_;
    return end;
  }

  std::string_view s_;
  std::size_t max_depth_;
  std::vector<Open> stack_;
  std::size_t hidden_ = 0;
  std::size_t formatting_ = 0;  // formatting elements opened and not ended by their tag
  std::vector<std::pair<std::size_t, std::size_t>> replaced_;
};

}  // namespace

std::optional<std::string> flatten_deep_html(std::string_view html, std::size_t max_depth) {
  const auto replaced = Scanner(html, max_depth).run();
  if (replaced.empty()) return std::nullopt;
  std::string out;
  out.reserve(html.size());
  std::size_t at = 0;
  for (const auto& [b, e] : replaced) {
    out.append(html.substr(at, b - at));
    out.append(kFlat);
    at = e;
  }
  out.append(html.substr(at));
  return out;
}

}  // namespace vell
