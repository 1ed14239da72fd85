// The vector UTF-8 check, through the application's entry and on every kernel
// this CPU runs, must give the byte-by-byte check's verdict on any bytes,
// wherever they fall against the 64-byte blocks.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.h"

namespace {

void compare(const std::string& s) {
  const bool want = vell::is_valid_utf8_scalar(s);
  if (vell::is_valid_utf8(s) != want) std::abort();
  for (const auto* impl : simdjson::get_available_implementations())
    if (impl->supported_by_runtime_system() && impl->validate_utf8(s.data(), s.size()) != want)
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  compare(bytes);
  // The same bytes moved by 1 to 63 places: the first byte picks how far.
  if (size > 0) compare(std::string(1 + data[0] % 63, 'a') + bytes.substr(1));
  return 0;
}
