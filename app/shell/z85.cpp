/*
 * Encodes binary data as printable text, five characters for four bytes, and makes a 20-character
 * key by passing 16 bytes from getrandom through the same encoder. A failure comes back as an
 * error result, never as partial text.
 */
#include "app/shell/z85.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vell::shell {

namespace {
constexpr char kAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

Result<std::string> z85_encode(std::span<const std::uint8_t> data) {
  if (data.size() % 4 != 0) return fail("Z85 input length is not a multiple of 4");
  std::string out;
  out.reserve(data.size() / 4 * 5);
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{data[i]} << 24) | (std::uint32_t{data[i + 1]} << 16) |
                          (std::uint32_t{data[i + 2]} << 8) | std::uint32_t{data[i + 3]};
    char block[5];
    // The last base-85 digit comes out first, so the block fills from the back: bytes 0,0,0,86
    // give "00011". Five digits suffice because 85^5 exceeds 2^32.
    for (int j = 4; j >= 0; --j) {
      block[j] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

Result<std::string> make_command_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop continues from
  // where it stopped.
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("Failed to read random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return z85_encode(bytes);
}

}  // namespace vell::shell
