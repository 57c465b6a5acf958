// STUN test material: hex literals, an attribute appender and the RFC 5769 sample messages,
// typed in from the RFC (their MESSAGE-INTEGRITY and FINGERPRINT values check out).
#pragma once

#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "networking/turn_relay/stun.hpp"
#include "platform/bytes.hpp"
#include "platform/text_codec.hpp"

namespace networking::turn_relay::test {

// Bytes from hex digits; spaces and line breaks between them are ignored.
inline std::string from_hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  const auto bytes = platform::hex_decode(digits);
  if (!bytes) throw std::invalid_argument("not hex: " + std::string(text));
  return std::string(platform::text_view(*bytes));
}

inline std::string to_hex(std::string_view bytes) {
  return platform::hex_encode(platform::byte_view(bytes));
}

// Type, length, value and zero padding to a multiple of 4.
inline void append_stun_attribute(std::string& message, std::uint16_t type, std::string_view value) {
  assert(value.size() <= kStunMaxBodySize);
  message.push_back(static_cast<char>(type >> 8));
  message.push_back(static_cast<char>(type & 0xFF));
  message.push_back(static_cast<char>(value.size() >> 8));
  message.push_back(static_cast<char>(value.size() & 0xFF));
  message.append(value);
  message.append((4 - value.size() % 4) % 4, '\0');
}

// A binding success response carrying XOR-MAPPED-ADDRESS of `mapped`.
inline std::string binding_response(const StunTransactionId& id,
                                    const boost::asio::ip::udp::endpoint& mapped) {
  std::string message = build_stun_header(kStunBindingSuccessResponse, id);
  append_stun_attribute(message, kStunXorMappedAddress, encode_xor_mapped_address(mapped, id));
  finalize_stun_response(message);
  return message;
}

inline StunTransactionId transaction_id_of(std::string_view message) {
  StunTransactionId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(message[8 + i]);
  return id;
}

// Section 2.1: a binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME,
// MESSAGE-INTEGRITY and FINGERPRINT.
inline constexpr std::string_view kRfc5769Request =
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae\n"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74\n"
    "00 24 00 04 6e 00 01 ff\n"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36\n"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20\n"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2\n"
    "80 28 00 04 e5 7a 3b cf";

// Section 2.2: the response to it, mapping 192.0.2.1 port 32853.
inline constexpr std::string_view kRfc5769Ipv4Response =
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae\n"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20\n"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43\n"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7\n"
    "80 28 00 04 c0 7d 4c 96";

// Section 2.3: the same for 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
inline constexpr std::string_view kRfc5769Ipv6Response =
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae\n"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20\n"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9\n"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41\n"
    "80 28 00 04 c8 fb 0b 4c";

// Section 2.4: a request with long-term authentication (USERNAME, NONCE, REALM,
// MESSAGE-INTEGRITY).
inline constexpr std::string_view kRfc5769LongTermRequest =
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e\n"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00\n"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 "
    "73 41\n"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00\n"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66";

}  // namespace networking::turn_relay::test
