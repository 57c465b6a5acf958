// STUN and TURN messages as the relay's serving side reads and writes them (RFC 8489, RFC 8656):
// the methods, classes, attributes and error codes it uses, a checked view of one request, a
// response builder with MESSAGE-INTEGRITY and FINGERPRINT, the long-term credential key, and
// the ChannelData framing. Pure functions over bytes: no state, no logging, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "networking/turn_relay/stun.hpp"

namespace networking::turn_relay {

// Methods (the 12 method bits of the message type).
enum class StunMethod : std::uint16_t {
  binding = 0x001,
  allocate = 0x003,
  refresh = 0x004,
  send = 0x006,
  data = 0x007,
  create_permission = 0x008,
  channel_bind = 0x009,
};

enum class StunClass : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };

// The message type of a method and class (the class bits sit at 0x0010 and 0x0100).
std::uint16_t stun_message_type(StunMethod method, StunClass cls);
StunClass stun_class_of(std::uint16_t message_type);
std::uint16_t stun_method_of(std::uint16_t message_type);

namespace stun_attr {
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t kEvenPort = 0x0018;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kDontFragment = 0x001A;
inline constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t kXorMappedAddress = kStunXorMappedAddress;
inline constexpr std::uint16_t kReservationToken = 0x0022;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace stun_attr

// Error codes the relay answers with.
enum class StunError : std::uint16_t {
  bad_request = 400,
  unauthorized = 401,
  forbidden = 403,
  unknown_attribute = 420,
  allocation_mismatch = 437,
  stale_nonce = 438,
  address_family_not_supported = 440,
  wrong_credentials = 441,
  unsupported_transport_protocol = 442,
  peer_address_family_mismatch = 443,
  allocation_quota_reached = 486,
  server_error = 500,
  insufficient_capacity = 508,
};
std::string_view stun_error_reason(StunError code);

// What the relay's checks found in one message's framing.
enum class StunParseError {
  // Shorter than a header, first two bits not 00, no magic cookie, a length that is not a
  // multiple of 4 or does not match the bytes.
  not_stun,
  // A FINGERPRINT that is not the last attribute or does not match: RFC 8489 has such
  // messages dropped without an answer.
  bad_fingerprint,
  // An attribute runs past the end, or an integrity attribute has the wrong size.
  malformed,
};

// One STUN message, checked and taken apart. Attributes after the first integrity attribute
// are not in `attributes` (RFC 8489 s. 14.5), except a MESSAGE-INTEGRITY-SHA256 right after
// MESSAGE-INTEGRITY and the FINGERPRINT.
struct StunMessage {
  std::uint16_t type = 0;
  StunTransactionId transaction_id{};
  // Attribute values by type, from parse_stun_attributes over the covered part.
  StunAttributes attributes;
  // Every XOR-PEER-ADDRESS value in order (CreatePermission may carry several).
  std::vector<std::string> peer_addresses;
  // Types of the covered attributes in order, for the unknown-attribute check.
  std::vector<std::uint16_t> attribute_types;
  // Offsets of the integrity attributes' headers in the message, when present.
  std::optional<std::size_t> integrity_offset;
  std::optional<std::size_t> integrity_sha256_offset;
  bool has_fingerprint = false;

  StunMethod method() const { return static_cast<StunMethod>(stun_method_of(type)); }
  StunClass cls() const { return stun_class_of(type); }
  const std::string* attribute(std::uint16_t attribute_type) const;
};

// Checks the header, the length and the FINGERPRINT and walks the attributes.
// On failure returns nothing and sets `error`.
std::optional<StunMessage> parse_stun_message(std::string_view bytes, StunParseError& error);

// The long-term credential key: MD5 of username ":" realm ":" password (RFC 8489 s. 9.2.2).
std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password);

// Whether the message's integrity attributes check out under `key`: MESSAGE-INTEGRITY-SHA256
// when present, else MESSAGE-INTEGRITY; false when there is neither. Compared in constant time.
bool check_message_integrity(std::string_view bytes, const StunMessage& message,
                             std::span<const std::uint8_t> key);

// CRC-32 of the bytes XOR 0x5354554E, the value of FINGERPRINT.
std::uint32_t stun_fingerprint(std::string_view bytes);

// Builds one message: the header, then attributes, then optionally the integrity attributes
// and the FINGERPRINT, each of which writes the length field as RFC 8489 wants it computed.
class StunBuilder {
 public:
  StunBuilder(std::uint16_t type, const StunTransactionId& transaction_id);
  StunBuilder& add(std::uint16_t type, std::string_view value);
  StunBuilder& add_u32(std::uint16_t type, std::uint32_t value);
  StunBuilder& add_xor_address(std::uint16_t type, const boost::asio::ip::udp::endpoint& address);
  StunBuilder& add_error(StunError code);
  // MESSAGE-INTEGRITY (HMAC-SHA1) and, when `sha256` is set, MESSAGE-INTEGRITY-SHA256.
  StunBuilder& add_integrity(std::span<const std::uint8_t> key, bool sha256 = false);
  // The FINGERPRINT; returns the finished message.
  std::string finish_with_fingerprint();
  std::string finish();

 private:
  std::string message_;
  StunTransactionId transaction_id_;
};

// ChannelData (RFC 8656 s. 12.4): a channel number 0x4000-0x4FFF, a 16-bit length and the
// application data; over TCP padded to a multiple of 4, the padding not counted.
inline constexpr std::uint16_t kChannelMin = 0x4000;
inline constexpr std::uint16_t kChannelMax = 0x4FFF;
inline constexpr std::size_t kChannelDataHeaderSize = 4;

// The first two bits of a ChannelData message are 01; a STUN message's are 00.
inline bool is_channel_data(std::string_view bytes) {
  return !bytes.empty() && (static_cast<std::uint8_t>(bytes[0]) & 0xC0) == 0x40;
}
std::string build_channel_data(std::uint16_t channel, std::string_view data, bool pad);

struct ChannelDataView {
  std::uint16_t channel;
  std::string_view data;
};
// The channel and data of a ChannelData message; nothing when the length passes the bytes.
// Bytes after the data (padding) are ignored.
std::optional<ChannelDataView> parse_channel_data(std::string_view bytes);

// Framing of a byte stream (TURN over TCP): the size of the first message of `bytes` with its
// padding, 0 when more bytes are needed to tell, nothing when the stream is not STUN or
// ChannelData (its first two bits are 10 or 11).
std::optional<std::size_t> stream_frame_size(std::string_view bytes);

// Splits a TURN-over-TCP byte stream into its STUN messages and ChannelData frames (with their
// padding). Holds at most one frame and the bytes of one append beyond it.
class StreamFramer {
 public:
  void append(std::string_view bytes);
  // The next whole frame, valid until the next call; nothing when more bytes are needed or the
  // stream is broken.
  std::optional<std::string_view> next();
  // The stream holds bytes that are neither STUN nor ChannelData: its framing is lost.
  bool broken() const noexcept { return broken_; }
  std::size_t pending() const noexcept { return pending_.size() - used_; }

 private:
  std::string pending_;
  std::size_t used_ = 0;
  bool broken_ = false;
};

}  // namespace networking::turn_relay
