// The PDF text reader over any bytes named .pdf.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/ingestor/pdf.h"
#include "core/text.h"
#include "fuzz/temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs with the same extension share one path, so this write replaces the previous input and
  // the reader sees only the current bytes.
  const auto path = vell::fuzzing::write_input(data, size, "pdf");
  auto text = vell::extract_pdf_text(path);
  if (text.ok() && !vell::is_valid_utf8(*text)) std::abort();
  if (!text.ok() && text.error().empty()) std::abort();
  return 0;
}
