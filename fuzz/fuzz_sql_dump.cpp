// The SQL dump line filter over any UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ingestor/sqlite_dump.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!vell::is_valid_utf8(text)) return 0;  // the reader refuses such files before filtering
  const auto out = vell::sql_dump_text(text);
  if (!vell::is_valid_utf8(out) || out.size() != vell::trim(out).size()) std::abort();
  return 0;
}
