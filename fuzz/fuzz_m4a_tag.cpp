// The MP4 metadata reader over any bytes named .m4a.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/ingestor/audio.h"
#include "core/text.h"
#include "fuzz/temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vell::fuzzing::write_input(data, size, "m4a");
  auto text = vell::extract_audio_metadata(path);
  if (text.ok() && !vell::is_valid_utf8(*text)) std::abort();
  // rfind with start position 0 can match only at the front, so this is a prefix test: a failure
  // must open with this text, whatever follows.
  if (!text.ok() && text.error().rfind("Failed to read M4A tag: ", 0) != 0) std::abort();
  return 0;
}
