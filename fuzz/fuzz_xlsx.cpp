// The xlsx reader over any bytes named .xlsx: text or one error, within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/ingestor/limits.h"
#include "core/ingestor/spreadsheet.h"
#include "fuzz/temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vell::fuzzing::write_input(data, size, "xlsx");
  auto text = vell::extract_excel_text(path);
  // Sheet text is held to the limit; headings add at most the workbook part, also held.
  if (text.ok() && text->size() > 2 * vell::expansion_limit(size).bytes) std::abort();
  if (!text.ok() && text.error().empty()) std::abort();
  return 0;
}
