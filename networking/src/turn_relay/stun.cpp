/*
 * Reads and writes the byte-level pieces of a STUN message: the 20-byte header, a type-keyed map
 * of attribute values and the XOR-encoded transport address. A response is one string that grows
 * in order. build_stun_header writes the header with a zero length, the caller appends attributes,
 * and finalize_stun_response fills in the length last. All functions share the small big-endian
 * helpers and the cookie bytes in the anonymous namespace.
 */
#include "networking/turn_relay/stun.hpp"

#include <algorithm>

namespace networking::turn_relay {

namespace {

namespace ip = boost::asio::ip;

// kStunMagicCookie in network byte order, so it can be XORed and compared byte by byte against
// message bytes.
constexpr std::array<std::uint8_t, 4> kCookieBytes = {0x21, 0x12, 0xA4, 0x42};
// Ports are XORed with the cookie's top 16 bits, 0x2112: port 3478 (0x0D96) is carried as 0x2C84.
constexpr std::uint16_t kPortMask = kStunMagicCookie >> 16;
constexpr std::uint8_t kFamilyIpv4 = 1;
constexpr std::uint8_t kFamilyIpv6 = 2;
// A value is one reserved byte, one family byte and a two-byte port, then 4 or 16 address bytes.
constexpr std::size_t kIpv4ValueSize = 8;
constexpr std::size_t kIpv6ValueSize = 20;
// Room for a binding response with XOR-MAPPED-ADDRESS (IPv6), MESSAGE-INTEGRITY and
// FINGERPRINT, so building one allocates once.
constexpr std::size_t kResponseCapacity = 96;

// Going through uint8_t keeps a byte with the high bit set from sign-extending when shifted or
// ORed.
std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

// The caller must make sure `at + 1` is inside `bytes`; no bounds check is done here.
std::uint16_t be16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(byte_at(bytes, at) << 8 | byte_at(bytes, at + 1));
}

void put_be16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// The 16 bytes an IPv6 address is XORed with: the cookie, then the transaction id.
std::array<std::uint8_t, 16> ipv6_mask(const StunTransactionId& transaction_id) {
  std::array<std::uint8_t, 16> mask;
  std::copy(kCookieBytes.begin(), kCookieBytes.end(), mask.begin());
  std::copy(transaction_id.begin(), transaction_id.end(), mask.begin() + 4);
  return mask;
}

}  // namespace

// Reserving the capacity up front lets a binding response be appended without reallocating; the
// length stays 0 until finalize_stun_response.
std::string build_stun_header(std::uint16_t message_type, const StunTransactionId& transaction_id) {
  std::string header;
  header.reserve(kResponseCapacity);
  put_be16(header, message_type);
  put_be16(header, 0);
  header.append(kCookieBytes.begin(), kCookieBytes.end());
  header.append(transaction_id.begin(), transaction_id.end());
  return header;
}

StunAttributes parse_stun_attributes(std::string_view attributes) {
  StunAttributes out;
  out.reserve(8);  // a typical request or response has up to eight attributes
  const std::size_t size = attributes.size();
  std::size_t position = 0;
  // This subtraction cannot wrap, because the check below stops the walk whenever position passes
  // size.
  while (size - position >= 4) {
    const std::uint16_t type = be16(attributes, position);
    const std::size_t length = be16(attributes, position + 2);
    // A declared length longer than the remaining bytes is a truncated attribute, so the walk
    // stops and keeps only what it has read.
    if (length > size - position - 4) break;
    // insert_or_assign makes a repeated type keep the last value seen.
    out.insert_or_assign(type, std::string(attributes.substr(position + 4, length)));
    // The padding may be missing at the very end; the loop condition then stops the walk.
    position += 4 + (length + 3) / 4 * 4;
    // With a 5-byte value the walk advances 4 + 8 = 12 bytes; if only 9 remained, position would
    // pass size, and without this break `size - position` would wrap to a huge value.
    if (position > size) break;
  }
  return out;
}

std::optional<ip::udp::endpoint> decode_xor_address(std::string_view value,
                                                    const StunTransactionId& transaction_id) {
  // Eight bytes are enough for the port and an IPv4 address; IPv6 is checked again below for its
  // longer size.
  if (value.size() < kIpv4ValueSize) return std::nullopt;
  const auto port = static_cast<unsigned short>(be16(value, 2) ^ kPortMask);
  // The family is byte 1; the reserved byte 0 is never read.
  switch (byte_at(value, 1)) {
    case kFamilyIpv4: {
      ip::address_v4::bytes_type bytes;
      for (std::size_t i = 0; i < 4; ++i) bytes[i] = byte_at(value, 4 + i) ^ kCookieBytes[i];
      return ip::udp::endpoint(ip::address_v4(bytes), port);
    }
    case kFamilyIpv6: {
      if (value.size() < kIpv6ValueSize) return std::nullopt;
      const auto mask = ipv6_mask(transaction_id);
      ip::address_v6::bytes_type bytes;
      for (std::size_t i = 0; i < 16; ++i) bytes[i] = byte_at(value, 4 + i) ^ mask[i];
      // Scope id 0, since the encoded value has no room for one.
      return ip::udp::endpoint(ip::address_v6(bytes, 0), port);
    }
    default:
      return std::nullopt;
  }
}

std::string encode_xor_mapped_address(const ip::udp::endpoint& address,
                                      const StunTransactionId& transaction_id) {
  const ip::address& ip = address.address();
  std::string value;
  // An exact reservation: 8 bytes for IPv4, 20 for IPv6.
  value.reserve(ip.is_v4() ? kIpv4ValueSize : kIpv6ValueSize);
  // The reserved byte, always written as zero.
  value.push_back(0);
  value.push_back(static_cast<char>(ip.is_v4() ? kFamilyIpv4 : kFamilyIpv6));
  put_be16(value, static_cast<std::uint16_t>(address.port() ^ kPortMask));
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) value.push_back(static_cast<char>(bytes[i] ^ kCookieBytes[i]));
  } else {
    const auto bytes = ip.to_v6().to_bytes();
    const auto mask = ipv6_mask(transaction_id);
    for (std::size_t i = 0; i < 16; ++i) value.push_back(static_cast<char>(bytes[i] ^ mask[i]));
  }
  return value;
}

bool finalize_stun_response(std::string& message) {
  // The length field holds 16 bits, so a body over 65,535 bytes, or a message shorter than the
  // header, gets no length and the message is left unchanged.
  if (message.size() < kStunHeaderSize || message.size() - kStunHeaderSize > kStunMaxBodySize) {
    return false;
  }
  const std::size_t body = message.size() - kStunHeaderSize;
  message[2] = static_cast<char>(body >> 8);
  message[3] = static_cast<char>(body & 0xFF);
  return true;
}

}  // namespace networking::turn_relay
