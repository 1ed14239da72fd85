/*
 * Compiles patterns with Oniguruma and lists their matches as byte spans. Pattern puts literal
 * text and compiled expressions behind one find_all, which appends to the caller's vector. A
 * compiled Regex is shared as const and frees its engine handle when the last owner goes.
 */
#include "core/tokenizer/regex.h"

#include <oniguruma.h>

#include <mutex>

#include "core/tokenizer/unicode.h"

namespace vell::tok {
namespace {

void init_oniguruma() {
  // call_once lets several threads compile their first pattern at the same time while the library
  // is initialized once.
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

}  // namespace

Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  init_oniguruma();
  OnigRegex reg = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                         ONIG_SYNTAX_DEFAULT, &info);
  if (r != ONIG_NORMAL) {
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(text, r, &info);
    if (reg != nullptr) onig_free(reg);
    return fail("invalid regular expression \"" + std::string(pattern) +
                "\": " + reinterpret_cast<const char*>(text));
  }
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<const Regex>(new Regex(reg));
}

Regex::~Regex() { onig_free(static_cast<OnigRegex>(reg_)); }

void Regex::find_all(std::string_view text, std::vector<Span>& out) const {
  auto* reg = static_cast<OnigRegex>(reg_);
  OnigRegion* region = onig_region_new();
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const OnigUChar* end = str + text.size();
  std::size_t from = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  // The bound is inclusive so that an empty match at the end of the text is found. "x*" on "abc"
  // gives four empty spans, at 0, 1, 2 and 3.
  while (from <= text.size()) {
    onig_region_clear(region);
    // The search starts at from but is given the whole text, so lookbehind still sees what comes
    // before.
    const int r = onig_search(reg, str, end, str + from, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;  // no match, or the engine gave up
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && have_last && last_end == e) {
      // Stepping by a whole character keeps from on a UTF-8 boundary; at the end, adding 1 ends
      // the loop.
      from += from < text.size() ? char_len(static_cast<unsigned char>(text[from])) : 1;
      continue;
    }
    from = e;
    have_last = true;
    last_end = e;
    out.emplace_back(s, e);
  }
  onig_region_free(region, 1);
}

Pattern Pattern::literal(std::string text) {
  Pattern p;
  p.literal_ = std::move(text);
  return p;
}

Pattern Pattern::regex(std::shared_ptr<const Regex> re) {
  Pattern p;
  p.regex_ = std::move(re);
  return p;
}

void Pattern::find_all(std::string_view text, std::vector<Span>& out) const {
  if (regex_) {
    regex_->find_all(text, out);
    return;
  }
  // An empty literal would match without advancing and loop forever.
  if (literal_.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(literal_, at)) != std::string_view::npos) {
    out.emplace_back(at, at + literal_.size());
    at += literal_.size();
  }
}

}  // namespace vell::tok
