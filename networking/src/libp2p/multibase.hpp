// The two text encodings peer ids come in: base58 with the Bitcoin alphabet (the usual form)
// and multibase base32 (RFC 4648 lower case, no padding), which CIDs use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace networking::libp2p {

std::string base58btc_encode(std::span<const std::uint8_t> bytes);
// Nothing for a character outside the alphabet. `max_bytes` bounds the decoded size (and so
// the work): longer texts fail before decoding.
std::optional<std::vector<std::uint8_t>> base58btc_decode(std::string_view text,
                                                          std::size_t max_bytes);

std::string base32_encode(std::span<const std::uint8_t> bytes);
// Lower-case letters and digits 2-7 only, no padding; trailing bits must be zero.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace networking::libp2p
