/*
 * Reads a file from open to end of file into one string, with a descriptor that is closed on every
 * return path.
 */
#include "core/ingestor/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vell {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(os_error(errno));
  std::string bytes;
  // The size is a hint only: the file may grow or shrink while it is read.
  std::size_t cap =
      S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  // A 100-byte file gets 101 bytes, so the read that reports the end needs no growth.
  bytes.resize(cap);
  std::size_t len = 0;
  for (;;) {
    // With a full buffer, read would be asked for zero bytes and its 0 would pass for end of file.
    if (len == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(f.fd, bytes.data() + len, bytes.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  bytes.resize(len);
  return bytes;
}

}  // namespace vell
