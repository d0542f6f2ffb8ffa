#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#include <cstdint>
#include <span>
#include <string>

namespace quorvane::capture {

std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace quorvane::capture
