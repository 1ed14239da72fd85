// Regular expressions of tokenizer files, run on Oniguruma with the options and
// the match iteration of the reference library.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vell::tok {

using Span = std::pair<std::size_t, std::size_t>;  // byte offsets [first, second)

class Regex {
 public:
  static Result<std::shared_ptr<const Regex>> compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Every match, left to right without overlap; an empty match right where the
  // previous one ended is skipped by one character.
  void find_all(std::string_view text, std::vector<Span>& out) const;

 private:
  explicit Regex(void* reg) : reg_(reg) {}
  void* reg_;  // OnigRegex; searching does not modify it
};

// A split pattern: literal text or a regular expression.
class Pattern {
 public:
  static Pattern literal(std::string text);
  static Pattern regex(std::shared_ptr<const Regex> re);
  void find_all(std::string_view text, std::vector<Span>& out) const;

 private:
  std::string literal_;
  std::shared_ptr<const Regex> regex_;
};

}  // namespace vell::tok
