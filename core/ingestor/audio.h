// Descriptive tags of an audio file as labelled lines.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vell {

// ID3v2 tags of mp3 files and MP4 metadata of m4a files; a fixed sentence for flac, ogg
// and wav, whose tags are not read.
Result<std::string> extract_audio_metadata(const std::filesystem::path& path);

}  // namespace vell
