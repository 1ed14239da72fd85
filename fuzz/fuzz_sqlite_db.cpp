// The SQLite database reader over any bytes named .db.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/ingestor/sqlite_db.h"
#include "fuzz/temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vell::fuzzing::write_input(data, size, "db");
  auto text = vell::extract_sqlite_db_text(path);
  if (!text.ok() && text.error().empty()) std::abort();
  return 0;
}
