// The ID3v2 reader (at the start of the file, or in a RIFF or AIFF chunk) over any bytes
// named .mp3.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/ingestor/audio.h"
#include "core/text.h"
#include "fuzz/temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = vell::fuzzing::write_input(data, size, "mp3");
  auto text = vell::extract_audio_metadata(path);
  if (text.ok() && !vell::is_valid_utf8(*text)) std::abort();
  if (!text.ok() && text.error().rfind("Failed to read ID3 tag: ", 0) != 0) std::abort();
  return 0;
}
