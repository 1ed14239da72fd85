// Bytes of an indexed text file to UTF-8 text.
#pragma once

#include <string>

namespace vell {

// UTF-8 (a leading byte-order mark dropped) when the bytes are valid UTF-8; otherwise,
// by the first bytes: UTF-8 after EF BB BF, UTF-16LE after FF FE, UTF-16BE after FE FF,
// else Shift_JIS. The decoders are the WHATWG Encoding Standard's, in replacement mode:
// every malformed sequence becomes U+FFFD. Never fails. Takes the bytes by value so a
// valid UTF-8 file is returned without a copy.
std::string decode_text(std::string bytes);

}  // namespace vell
