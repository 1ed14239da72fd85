// Z85 text encoding of binary data, and the per-run command key.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"

namespace vell::shell {

// Encodes `data`, whose length must be a multiple of 4; an error otherwise.
Result<std::string> z85_encode(std::span<const std::uint8_t> data);

// 16 bytes from the kernel's random source, Z85-encoded: 20 characters.
Result<std::string> make_command_key();

}  // namespace vell::shell
