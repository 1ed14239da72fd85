// The CSV reader over decoded text: any input either gives lines or a field-count error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/ingestor/csv.h"
#include "core/ingestor/decode.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      vell::decode_text(std::string(reinterpret_cast<const char*>(data), size));
  auto out = vell::csv_to_text(text);
  if (out.ok() && !vell::is_valid_utf8(out.value())) std::abort();
  if (!out.ok() && out.error().rfind("CSV error: record ", 0) != 0) std::abort();
  return 0;
}
