// STUN messages (RFC 5389) as byte strings: the 20-byte header, the attribute list and the
// XOR-encoded transport address of XOR-MAPPED-ADDRESS. Pure functions: no state, no logging,
// safe from any thread.
//
// A response is built as build_stun_header, then each attribute appended (type, length,
// value, zero padding to a multiple of 4), then finalize_stun_response to write the length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>

namespace networking::turn_relay {

inline constexpr std::size_t kStunHeaderSize = 20;
// The header's 16-bit length field counts the bytes after the header.
inline constexpr std::size_t kStunMaxBodySize = 65535;
inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kStunBindingSuccessResponse = 0x0101;
inline constexpr std::uint16_t kStunXorMappedAddress = 0x0020;

using StunTransactionId = std::array<std::uint8_t, 12>;

// Attribute values by type, copied out of the message. A later attribute of a type replaces
// an earlier one; iteration order is unspecified. (With 16-bit keys and at most 16,384
// attributes in a 64 KiB message, no input can pile many keys into one bucket.)
using StunAttributes = std::unordered_map<std::uint16_t, std::string>;

// Type, zero length, magic cookie and transaction id: 20 bytes.
std::string build_stun_header(std::uint16_t message_type, const StunTransactionId& transaction_id);

// Walks the attributes after the header (`attributes` excludes it). The walk ends silently at
// a truncated attribute, missing final padding or trailing bytes too few for an attribute
// header; what was read before stays.
StunAttributes parse_stun_attributes(std::string_view attributes);

// The address of an XOR-MAPPED-ADDRESS-style value: family 1 needs 8 bytes, family 2 needs 20
// (an IPv6 address with flow information and scope id 0); anything shorter, or another
// family, gives nothing. Bytes past those are ignored, and so is the reserved first byte.
std::optional<boost::asio::ip::udp::endpoint> decode_xor_address(
    std::string_view value, const StunTransactionId& transaction_id);

// The value (without attribute type and length): 8 bytes for IPv4, 20 for IPv6. An IPv6
// address's flow information and scope id are not carried.
std::string encode_xor_mapped_address(const boost::asio::ip::udp::endpoint& address,
                                      const StunTransactionId& transaction_id);

// Writes the message length (the size after the header) into bytes 2 and 3. A message shorter
// than the header, or with more than 65,535 bytes after it, is left untouched and gives false:
// its length cannot be written.
bool finalize_stun_response(std::string& message);

}  // namespace networking::turn_relay
