// Poppler sizes its cross-reference table from numbers a PDF declares (object numbers,
// subsection ranges, /Size), before it knows whether they are true: a file of a few
// hundred bytes can make it allocate a gigabyte. These checks find those numbers in the
// raw bytes, in one linear pass, before the file is handed to poppler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace vell {

// How many cross-reference entries a file of this size may declare: one per 4 bytes,
// and at least 2^20.
std::uint64_t pdf_object_limit(std::uint64_t file_size);

// Fails with "{what} exceeds the limit of {n} objects ({rule})" for the first declared
// number that would need a larger table.
Status check_pdf_declared_sizes(std::string_view bytes);

// The same over a file's bytes. A file that cannot be read passes: poppler reports it.
Status check_pdf_file_declared_sizes(const std::filesystem::path& path);

}  // namespace vell
