// Video files: ffprobe's description plus the text of a SubRip file beside the video.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk.h"
#include "core/result.h"

namespace vell {

// How long ffprobe may run before it is killed and the run counts as failed.
inline constexpr std::chrono::milliseconds kFfprobeTimeLimit{30000};

// One chunk; fails only when the video itself cannot be examined.
Result<std::vector<Chunk>> ingest_video(const std::filesystem::path& path);

// "FFprobe output:\n" and ffprobe's JSON, or "ffprobe not found in PATH" /
// "ffprobe command failed".
Result<std::string> probe_video_metadata(const std::filesystem::path& path,
                                         std::chrono::milliseconds time_limit = kFfprobeTimeLimit);

// One line per cue, the cue's text lines joined by spaces.
std::string parse_srt(std::string_view text);

}  // namespace vell
