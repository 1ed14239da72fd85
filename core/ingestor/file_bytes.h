// Whole-file reads for the text readers.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vell {

// The file's bytes; the error is the operating system's text for the failing call.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace vell
