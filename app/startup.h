// Start-up: find the configuration file, read, parse and check it, and resolve
// its path values against the file's directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/result.h"

namespace vell {

// What the search for the configuration file looks at.
struct ConfigSearch {
  std::optional<std::string> env_value;  // VELL_CONFIG, when set and valid UTF-8
  std::optional<std::string> exe_path;   // the running executable, when known
  std::string current_dir;               // empty when unknown
};

// The search inputs of this process.
ConfigSearch config_search_from_process();

// VELL_CONFIG, else "config.toml" beside the executable, else the nearest one
// from the current directory upwards, else the bare name. Never fails.
std::string find_config_path(const ConfigSearch& search);
std::string find_config_path();

// The canonical directory of the configuration file, falling back to the
// current directory, then ".".
std::string config_base_dir(std::string_view config_path);

// Reads, parses and checks the file and resolves the five path values. The
// error is "Failed to read config: ...", "Failed to parse config: ..." or the
// limit that a value breaks.
Result<AppConfig> load_config(const std::string& config_path);

// The whole start-up: find and load. The error is the complete line for
// standard error, "Failed to load config '<path>': <message>".
Result<AppConfig> load_startup_config();

// Writes one line to standard error; a failed write is ignored.
void write_error_line(std::string_view line);

}  // namespace vell
