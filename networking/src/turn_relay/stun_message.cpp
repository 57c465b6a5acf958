/*
 * Parses, authenticates and builds STUN/TURN messages and frames TURN-over-TCP streams.
 * parse_stun_message checks the framing and FINGERPRINT, records where the integrity attributes
 * sit and hands the covered range to parse_stun_attributes. check_message_integrity later uses
 * those offsets to recompute an HMAC. Both the checks and StunBuilder hash a copy of the message
 * prefix whose length field is rewritten to end just after the attribute being computed. As a
 * result, attributes added after add_integrity are not covered by it. StreamFramer keeps one
 * buffer and a consumed offset, and cuts frames with stream_frame_size.
 */
#include "networking/turn_relay/stun_message.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/error.hpp"

namespace networking::turn_relay {

namespace {

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kFingerprintSize = 4;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;

// The caller must ensure `at + 1` is in range.
std::uint16_t message_be16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) << 8 |
                                    static_cast<std::uint8_t>(bytes[at + 1]));
}

void append_be16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void append_be32(std::string& out, std::uint32_t value) {
  append_be16(out, static_cast<std::uint16_t>(value >> 16));
  append_be16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

// The length field counts only the value; a 5-byte value gets (4 - 1) % 4 = 3 zero bytes, and an
// 8-byte value gets (4 - 0) % 4 = 0.
void append_attribute(std::string& out, std::uint16_t type, std::string_view value) {
  append_be16(out, type);
  append_be16(out, static_cast<std::uint16_t>(value.size()));
  out.append(value);
  out.append((4 - value.size() % 4) % 4, '\0');
}

// The message's bytes up to `end` with the length field set to `length`: the input of
// MESSAGE-INTEGRITY and FINGERPRINT, which count the attribute being computed.
std::string covered_prefix(std::string_view bytes, std::size_t end, std::size_t length) {
  // Works on a copy so the caller's bytes stay unchanged; `end` must be at least 4 for the length
  // bytes to exist.
  std::string prefix(bytes.substr(0, end));
  prefix[2] = static_cast<char>(length >> 8);
  prefix[3] = static_cast<char>(length & 0xFF);
  return prefix;
}

// Any HMAC failure or unexpected digest length is fatal, so callers never receive a partial
// digest.
template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, std::span<const std::uint8_t> key,
                                 std::string_view data) {
  std::array<std::uint8_t, N> out{};
  unsigned int size = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &size) == nullptr ||
      size != N) {
    platform::fatal("HMAC failed");
  }
  return out;
}

// Built once, on the first call, through a function-local static; this is the table-driven form of
// the reflected CRC-32 polynomial.
const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Whether the integrity attribute at `offset` with a value of `size` bytes matches.
template <std::size_t N>
bool integrity_matches(std::string_view bytes, std::size_t offset, const EVP_MD* md,
                       std::span<const std::uint8_t> key) {
  // The length counts the body through this attribute: SHA-1 integrity at offset 60 gives 60 + 4 +
  // 20 - 20 = 64, which leaves out any FINGERPRINT after it.
  const std::string prefix = covered_prefix(bytes, offset, offset + 4 + N - kStunHeaderSize);
  const auto expected = hmac<N>(md, key, prefix);
  // CRYPTO_memcmp takes the same time wherever the bytes differ; parse_stun_message already
  // checked that the N value bytes lie inside `bytes`.
  return CRYPTO_memcmp(expected.data(), bytes.data() + offset + 4, N) == 0;
}

}  // namespace

// The class bits are spliced between method bits: method bits 0-3 stay, 4-6 move up by one, 7-11
// up by two, and class bit 0 goes to 0x0010, bit 1 to 0x0100. Allocate (0x003) success (2) gives
// 0x0103.
std::uint16_t stun_message_type(StunMethod method, StunClass cls) {
  const auto m = static_cast<std::uint16_t>(method);
  const auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}

// The inverse of the class placement above: bit 4 becomes class bit 0 and bit 8 becomes class bit
// 1.
StunClass stun_class_of(std::uint16_t type) {
  return static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
}

std::uint16_t stun_method_of(std::uint16_t type) {
  // The inverse of stun_message_type's method placement: 0x0103 gives 0x003.
  return static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
}

std::string_view stun_error_reason(StunError code) {
  switch (code) {
    case StunError::bad_request: return "Bad Request";
    case StunError::unauthorized: return "Unauthorized";
    case StunError::forbidden: return "Forbidden";
    case StunError::unknown_attribute: return "Unknown Attribute";
    case StunError::allocation_mismatch: return "Allocation Mismatch";
    case StunError::stale_nonce: return "Stale Nonce";
    case StunError::address_family_not_supported: return "Address Family not Supported";
    case StunError::wrong_credentials: return "Wrong Credentials";
    case StunError::unsupported_transport_protocol: return "Unsupported Transport Protocol";
    case StunError::peer_address_family_mismatch: return "Peer Address Family Mismatch";
    case StunError::allocation_quota_reached: return "Allocation Quota Reached";
    case StunError::server_error: return "Server Error";
    case StunError::insufficient_capacity: return "Insufficient Capacity";
  }
  // Reached only for values outside the enumerators.
  return "Error";
}

// Points into `attributes`, so it stays valid only while the message is unchanged; nullptr when
// the type is absent.
const std::string* StunMessage::attribute(std::uint16_t attribute_type) const {
  const auto it = attributes.find(attribute_type);
  return it == attributes.end() ? nullptr : &it->second;
}

std::optional<StunMessage> parse_stun_message(std::string_view bytes, StunParseError& error) {
  // Set first so that every early return below reports not_stun unless a later step changes it.
  error = StunParseError::not_stun;
  // STUN's first two bits are 00, which sets it apart from ChannelData's 01.
  if (bytes.size() < kStunHeaderSize || (static_cast<std::uint8_t>(bytes[0]) & 0xC0) != 0) {
    return std::nullopt;
  }
  const std::size_t length = message_be16(bytes, 2);
  // The length must match the received bytes exactly, so trailing or missing bytes make the
  // message non-STUN.
  if (length % 4 != 0 || length != bytes.size() - kStunHeaderSize ||
      bytes.substr(4, 4) != std::string_view("\x21\x12\xA4\x42", 4)) {
    return std::nullopt;
  }
  StunMessage message;
  message.type = message_be16(bytes, 0);
  std::copy_n(bytes.begin() + 8, message.transaction_id.size(), message.transaction_id.begin());

  // One walk for the offsets, the order and the repeated XOR-PEER-ADDRESS; the map of values
  // comes from parse_stun_attributes over the attributes the walk found covered.
  std::size_t position = kStunHeaderSize;
  // With no integrity attribute and no FINGERPRINT, every attribute is covered.
  std::size_t covered_end = bytes.size();
  bool after_integrity = false;
  while (position < bytes.size()) {
    // Unlike parse_stun_attributes, this walk rejects leftover bytes too short for an attribute
    // header.
    if (bytes.size() - position < 4) {
      error = StunParseError::malformed;
      return std::nullopt;
    }
    const std::uint16_t type = message_be16(bytes, position);
    const std::size_t value_size = message_be16(bytes, position + 2);
    const std::size_t padded = (value_size + 3) / 4 * 4;
    // Here the padding must be present too, which is why the covered range can later be walked
    // without bounds surprises.
    if (padded > bytes.size() - position - 4) {
      error = StunParseError::malformed;
      return std::nullopt;
    }
    const std::string_view value = bytes.substr(position + 4, value_size);
    if (type == stun_attr::kFingerprint) {
      // FINGERPRINT must be exactly 4 bytes and end the message.
      if (value_size != kFingerprintSize || position + 4 + kFingerprintSize != bytes.size()) {
        error = StunParseError::bad_fingerprint;
        return std::nullopt;
      }
      // Because FINGERPRINT is last, the message's own length already counts it, and the CRC
      // covers every byte before it.
      const std::string prefix = covered_prefix(bytes, position, length);
      const std::uint32_t got = static_cast<std::uint32_t>(message_be16(value, 0)) << 16 | message_be16(value, 2);
      if (stun_fingerprint(prefix) != got) {
        error = StunParseError::bad_fingerprint;
        return std::nullopt;
      }
      message.has_fingerprint = true;
      // If an integrity attribute came first, the covered range still ends at that attribute.
      if (!after_integrity) covered_end = position;
      break;
    }
    // Only the first MESSAGE-INTEGRITY is recorded; a later one falls through the chain and is
    // dropped.
    if (type == stun_attr::kMessageIntegrity && !after_integrity) {
      if (value_size != kSha1Size) {
        error = StunParseError::malformed;
        return std::nullopt;
      }
      message.integrity_offset = position;
      covered_end = position;
      after_integrity = true;
    } else if (type == stun_attr::kMessageIntegritySha256 &&
               (!after_integrity || message.integrity_sha256_offset == std::nullopt)) {
      if (value_size != kSha256Size) {
        error = StunParseError::malformed;
        return std::nullopt;
      }
      message.integrity_sha256_offset = position;
      if (!after_integrity) covered_end = position;
      after_integrity = true;
    } else if (!after_integrity) {
      message.attribute_types.push_back(type);
      if (type == stun_attr::kXorPeerAddress) message.peer_addresses.emplace_back(value);
    }
    position += 4 + padded;
  }
  // The walk above already validated this range, including its padding.
  message.attributes = parse_stun_attributes(bytes.substr(kStunHeaderSize, covered_end - kStunHeaderSize));
  return message;
}

std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password) {
  std::string input;
  input.reserve(username.size() + realm.size() + password.size() + 2);
  input.append(username).append(":").append(realm).append(":").append(password);
  std::array<std::uint8_t, 16> key{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), key.data(), &size, EVP_md5(), nullptr) != 1 ||
      size != key.size()) {
    platform::fatal("MD5 failed");
  }
  // Overwrites the buffer that held the password before the string frees it.
  OPENSSL_cleanse(input.data(), input.size());
  return key;
}

bool check_message_integrity(std::string_view bytes, const StunMessage& message,
                             std::span<const std::uint8_t> key) {
  // When both integrity attributes are present, SHA-256 is the one checked.
  if (message.integrity_sha256_offset) {
    return integrity_matches<kSha256Size>(bytes, *message.integrity_sha256_offset, EVP_sha256(), key);
  }
  if (message.integrity_offset) {
    return integrity_matches<kSha1Size>(bytes, *message.integrity_offset, EVP_sha1(), key);
  }
  return false;
}

std::uint32_t stun_fingerprint(std::string_view bytes) {
  const auto& table = crc_table();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) crc = table[(crc ^ static_cast<std::uint8_t>(c)) & 0xFF] ^ (crc >> 8);
  return (crc ^ 0xFFFFFFFFu) ^ kFingerprintXor;
}

// The transaction id is kept because XOR-encoded IPv6 addresses are masked with it.
StunBuilder::StunBuilder(std::uint16_t type, const StunTransactionId& transaction_id)
    : message_(build_stun_header(type, transaction_id)), transaction_id_(transaction_id) {}

StunBuilder& StunBuilder::add(std::uint16_t type, std::string_view value) {
  append_attribute(message_, type, value);
  return *this;
}

StunBuilder& StunBuilder::add_u32(std::uint16_t type, std::uint32_t value) {
  std::string bytes;
  append_be32(bytes, value);
  return add(type, bytes);
}

StunBuilder& StunBuilder::add_xor_address(std::uint16_t type, const boost::asio::ip::udp::endpoint& address) {
  return add(type, encode_xor_mapped_address(address, transaction_id_));
}

StunBuilder& StunBuilder::add_error(StunError code) {
  const auto number = static_cast<std::uint16_t>(code);
  std::string value(2, '\0');
  // Two zero bytes, then the hundreds and the remainder: 438 gives bytes 4 and 38, followed by the
  // reason text.
  value.push_back(static_cast<char>(number / 100));
  value.push_back(static_cast<char>(number % 100));
  value.append(stun_error_reason(code));
  return add(stun_attr::kErrorCode, value);
}

StunBuilder& StunBuilder::add_integrity(std::span<const std::uint8_t> key, bool sha256) {
  // The length counts MESSAGE-INTEGRITY itself: a 40-byte message gives 40 + 24 - 20 = 44.
  const std::string sha1_prefix =
      covered_prefix(message_, message_.size(), message_.size() + 4 + kSha1Size - kStunHeaderSize);
  const auto sha1 = hmac<kSha1Size>(EVP_sha1(), key, sha1_prefix);
  add(stun_attr::kMessageIntegrity, std::string_view(reinterpret_cast<const char*>(sha1.data()), sha1.size()));
  if (sha256) {
    // Computed after MESSAGE-INTEGRITY is appended, so the SHA-256 value also covers it.
    const std::string prefix =
        covered_prefix(message_, message_.size(), message_.size() + 4 + kSha256Size - kStunHeaderSize);
    const auto digest = hmac<kSha256Size>(EVP_sha256(), key, prefix);
    add(stun_attr::kMessageIntegritySha256,
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }
  return *this;
}

std::string StunBuilder::finish_with_fingerprint() {
  const std::string prefix =
      covered_prefix(message_, message_.size(), message_.size() + 4 + kFingerprintSize - kStunHeaderSize);
  add_u32(stun_attr::kFingerprint, stun_fingerprint(prefix));
  return finish();
}

std::string StunBuilder::finish() {
  // After the length is written, the message is moved out, leaving the builder's string
  // moved-from.
  finalize_stun_response(message_);
  return std::move(message_);
}

std::string build_channel_data(std::uint16_t channel, std::string_view data, bool pad) {
  std::string out;
  // Plus 3 bytes for the most padding `pad` can add.
  out.reserve(kChannelDataHeaderSize + data.size() + 3);
  append_be16(out, channel);
  append_be16(out, static_cast<std::uint16_t>(data.size()));
  out.append(data);
  // The length field above excludes this padding, which is only added when `pad` is set.
  if (pad) out.append((4 - data.size() % 4) % 4, '\0');
  return out;
}

std::optional<ChannelDataView> parse_channel_data(std::string_view bytes) {
  // Only the two top bits are checked; the channel number is not compared with kChannelMin or
  // kChannelMax.
  if (bytes.size() < kChannelDataHeaderSize || !is_channel_data(bytes)) return std::nullopt;
  const std::size_t length = message_be16(bytes, 2);
  // Bytes beyond the declared length are ignored; a length past the end gives nothing.
  if (length > bytes.size() - kChannelDataHeaderSize) return std::nullopt;
  return ChannelDataView{message_be16(bytes, 0), bytes.substr(kChannelDataHeaderSize, length)};
}

std::optional<std::size_t> stream_frame_size(std::string_view bytes) {
  // 0 means more bytes are needed, which is different from nothing, a stream that cannot be
  // framed.
  if (bytes.empty()) return 0;
  const auto top = static_cast<std::uint8_t>(bytes[0]) & 0xC0;
  if (top != 0x00 && top != 0x40) return std::nullopt;
  // The length field is bytes 2-3, so fewer than 4 bytes cannot be sized yet.
  if (bytes.size() < 4) return 0;
  const std::size_t length = message_be16(bytes, 2);
  // A STUN length already excludes the header, and is not checked here to be a multiple of 4.
  if (top == 0x00) return kStunHeaderSize + length;
  // ChannelData length 5 gives 4 + 8 = 12, because the padding travels on TCP but is not counted.
  return kChannelDataHeaderSize + (length + 3) / 4 * 4;
}

void StreamFramer::append(std::string_view bytes) {
  // Consumed bytes are dropped only here, so views returned by next stay valid until the next
  // append changes the buffer.
  pending_.erase(0, used_);
  used_ = 0;
  pending_.append(bytes);
}

std::optional<std::string_view> StreamFramer::next() {
  // Once set, broken_ is never cleared, so every later call gives nothing.
  if (broken_) return std::nullopt;
  const std::string_view rest = std::string_view(pending_).substr(used_);
  const auto size = stream_frame_size(rest);
  if (!size) {
    broken_ = true;
    return std::nullopt;
  }
  // A size of 0 or one larger than the buffered bytes means waiting for more data.
  if (*size == 0 || *size > rest.size()) return std::nullopt;
  // Only the offset advances; the frame is returned as a view without copying.
  used_ += *size;
  return rest.substr(0, *size);
}

}  // namespace networking::turn_relay
