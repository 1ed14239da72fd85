// Text of a PDF file, page after page.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vell {

// Every page's text followed by "\n", trimmed; refused when under 50 bytes (a probable scan).
Result<std::string> extract_pdf_text(const std::filesystem::path& path);

}  // namespace vell
