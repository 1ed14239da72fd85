// SentencePiece's precompiled character map: a darts-clone double array over
// UTF-8 keys whose values index replacement strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vell::tok {

class PrecompiledCharsmap {
 public:
  // An empty text gives a map that changes nothing.
  static Result<PrecompiledCharsmap> from_base64(std::string_view b64);
  static Result<PrecompiledCharsmap> from_bytes(std::string_view bytes);

  void normalize(std::string& text) const;

 private:
  // The replacement of the shortest key that prefixes `chunk`, if any.
  bool transform(std::string_view chunk, std::string_view& out) const;

  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

}  // namespace vell::tok
