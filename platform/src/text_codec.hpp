// Bytes as text: standard Base64 (RFC 4648 section 4, with padding) and lower-case hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

namespace platform {

// "Zm9vYmE=" for "fooba": the standard alphabet, padded to a multiple of 4 characters.
std::string base64_encode(ByteView data);

// The inverse of base64_encode, strictly: the length is a multiple of 4, "=" appears only as
// one or two final padding characters, the bits the padding leaves over are zero, and nothing
// else (no line breaks, no spaces, no URL-safe alphabet) is accepted. Otherwise nothing.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Two lower-case hex digits per byte: "00ff10".
std::string hex_encode(ByteView data);

// The inverse of hex_encode; upper-case digits are read too. An odd length or any other
// character gives nothing.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace platform
