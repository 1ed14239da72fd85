// The user's trash (the freedesktop one), where removed history files go so that a
// file manager can bring them back.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace vell {

// Moves the file into the trash of its file system; the error is the system's reason,
// and the file stays where it was.
Status move_to_trash(const std::filesystem::path& path);

}  // namespace vell
