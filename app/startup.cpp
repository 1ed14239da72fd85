/*
 * Finds the configuration file, loads it and makes its path values independent of the current
 * directory. The search inputs are gathered into a plain struct first, so the search takes its
 * starting points from that struct and not from the process. The path it finds goes to
 * load_config, which reads, parses, checks limits and then resolves paths, stopping at the first
 * failure. Each layer puts its own prefix before the error text.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/text.h"

namespace vell {
namespace {

constexpr std::string_view kFileName = "config.toml";

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::optional<std::string> current_dir() {
  std::string buf(PATH_MAX, '\0');
  // ERANGE means that the buffer is too short, so it doubles and the call is repeated; another
  // error leaves the directory unknown.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  // Cuts off the zero padding that follows the path in the oversized buffer.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::optional<std::string> executable_path() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error and adds no terminator. A result that fills the
    // buffer may be incomplete, so only a shorter one is accepted.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The parent of a path, taken from its text: nothing for "/" and the empty
// path, the empty path for a bare name.
std::optional<std::string> parent_of(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return std::nullopt;
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // An empty remainder means that the only slash was the leading one: "/a" gives "/", while
  // "/a//b" gives "/a".
  return std::string(parent.empty() ? "/" : parent);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty directory adds no slash, so the result stays a relative name and does not become
  // "/config.toml".
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The status query of the search: follows links; a directory passes too.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Offset of the first byte that does not start a valid UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length to test. substr stops at the end of the text, so a sequence
    // cut off there is reported at its first byte.
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (!is_valid_utf8(s.substr(i, len))) return i;
    i += len;
  }
  return i;
}

Result<std::string> read_text(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (!is_valid_utf8(text)) {
    return fail("file is not valid UTF-8 (invalid byte sequence at offset " +
                std::to_string(first_invalid_utf8(text)) + ")");
  }
  return text;
}

}  // namespace

ConfigSearch config_search_from_process() {
  ConfigSearch search;
  // A value that is not valid UTF-8 counts as unset, but an empty one counts as set and is later
  // returned as the path.
  if (const char* env = std::getenv("VELL_CONFIG"); env != nullptr && is_valid_utf8(env)) {
    search.env_value = env;
  }
  search.exe_path = executable_path();
  search.current_dir = current_dir().value_or(std::string());
  return search;
}

std::string find_config_path(const ConfigSearch& search) {
  if (search.env_value) return *search.env_value;

  if (search.exe_path) {
    const std::string candidate = join(parent_of(*search.exe_path).value_or("."), kFileName);
    if (exists(candidate)) return utf8_lossy(candidate);
  }

  // From "/home/u" this tries "/home/u", "/home" and "/", then parent_of returns nothing and the
  // loop ends. An empty start tries the bare name once.
  std::optional<std::string> dir = search.current_dir;
  while (dir) {
    const std::string candidate = join(*dir, kFileName);
    if (exists(candidate)) return utf8_lossy(candidate);
    dir = parent_of(*dir);
  }
  return std::string(kFileName);
}

std::string find_config_path() { return find_config_path(config_search_from_process()); }

std::string config_base_dir(std::string_view config_path) {
  // A bare "config.toml" has an empty parent, which skips realpath and uses the current directory.
  // So does a parent that realpath cannot resolve.
  const std::string parent = parent_of(config_path).value_or(".");
  if (!parent.empty()) {
    if (char* real = realpath(parent.c_str(), nullptr)) {
      std::string out(real);
      std::free(real);
      return out;
    }
  }
  return current_dir().value_or(".");
}

Result<AppConfig> load_config(const std::string& config_path) {
  auto text = read_text(config_path);
  if (!text) return fail("Failed to read config: " + text.error());

  auto parsed = parse_config(*text);
  if (!parsed) return fail("Failed to parse config: " + parsed.error());
  AppConfig config = std::move(parsed).value();
  if (Status limits = check_config_limits(config); !limits) return std::move(limits).take_error();

  const std::string base = config_base_dir(config_path);
  // The pointers refer to fields of the local config, so each path is replaced in place before the
  // config is returned.
  for (std::string* value :
       {&config.vell.db_path, &config.embedder.onnx_path, &config.embedder.tokenizer_path,
        &config.conversation.summary_dir, &config.conversation.history_dir}) {
    *value = resolve_config_path(base, *value);
  }
  return config;
}

Result<AppConfig> load_startup_config() {
  const std::string path = find_config_path();
  auto config = load_config(path);
  if (!config) return fail("Failed to load config '" + path + "': " + config.error());
  return config;
}

void write_error_line(std::string_view line) {
  // The newline is joined on first so that text and line end go out in one write.
  std::string out(line);
  out += '\n';
  (void)!std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vell
