// decode_text must turn any bytes into valid UTF-8 without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/ingestor/decode.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = vell::decode_text(bytes);
  if (!vell::is_valid_utf8(text)) std::abort();
  // Valid UTF-8 input comes back unchanged (less a leading byte-order mark).
  if (vell::is_valid_utf8(bytes)) {
    const std::string body = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes;
    if (text != body) std::abort();
  }
  return 0;
}
