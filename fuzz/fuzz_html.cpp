// html_to_text over any decoded text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/ingestor/decode.h"
#include "core/ingestor/html.h"
#include "core/text.h"

// html_to_text receives what decode_text returns, not the raw bytes, so a failed check here
// concerns text that has already been through decoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      vell::decode_text(std::string(reinterpret_cast<const char*>(data), size));
  if (!vell::is_valid_utf8(vell::html_to_text(text))) std::abort();
  return 0;
}
