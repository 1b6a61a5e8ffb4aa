// Strict standard base64 (RFC 4648 alphabet, "=" padding, canonical only).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "files/result.hpp"

namespace pondle::files {

// Refuses blanks, line breaks, missing or extra padding and non-zero unused
// bits. The error text names the offending symbol's offset.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace pondle::files
