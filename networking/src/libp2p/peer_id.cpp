#include "networking/libp2p/peer_id.hpp"

#include <algorithm>
#include <string_view>

#include "networking/libp2p/multibase.hpp"
#include "networking/libp2p/varint.hpp"

namespace networking::libp2p {

std::optional<PeerId> PeerId::from_encoded_public_key(std::span<const std::uint8_t> encoded) {
  if (encoded.size() > kMaxInlineKeyLength) return std::nullopt;
  PeerId id;
  id.bytes_[0] = kIdentityMultihash;
  id.bytes_[1] = static_cast<std::uint8_t>(encoded.size());
  std::copy(encoded.begin(), encoded.end(), id.bytes_.begin() + 2);
  id.size_ = static_cast<std::uint8_t>(2 + encoded.size());
  return id;
}

std::optional<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> bytes,
                                         std::string& error) {
  ByteReader reader(bytes);
  const auto code = reader.varint();
  const auto length = reader.varint();
  if (!code || !length) {
    error = "peer id is not a multihash";
    return std::nullopt;
  }
  if (*code == kIdentityMultihash) {
    if (*length > kMaxInlineKeyLength) {
      error = "inlined key of a peer id is longer than 42 bytes";
      return std::nullopt;
    }
  } else if (*code == kSha256Multihash) {
    if (*length != 32) {
      error = "SHA-256 peer id digest is not 32 bytes";
      return std::nullopt;
    }
  } else {
    error = "peer id multihash code " + std::to_string(*code) + " is not supported";
    return std::nullopt;
  }
  if (reader.remaining() != *length) {
    error = "peer id multihash length does not match its digest";
    return std::nullopt;
  }
  PeerId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
  id.size_ = static_cast<std::uint8_t>(bytes.size());
  return id;
}

std::optional<PeerId> PeerId::parse(std::string_view text, std::string& error) {
  if (text.empty()) {
    error = "empty peer id";
    return std::nullopt;
  }
  // A bare multihash in base58btc starts with '1' (identity) or "Qm" (SHA-256); anything else
  // must be a multibase CID.
  if (text.front() == '1' || text.starts_with("Qm")) {
    const auto bytes = base58btc_decode(text, kMaxBytes);
    if (!bytes) {
      error = "peer id is not valid base58btc";
      return std::nullopt;
    }
    return from_bytes(*bytes, error);
  }
  if (text.front() != 'b') {
    error = "peer id is neither base58btc nor a base32 CID";
    return std::nullopt;
  }
  const auto bytes = base32_decode(text.substr(1));
  if (!bytes) {
    error = "peer id CID is not valid base32";
    return std::nullopt;
  }
  ByteReader reader(*bytes);
  const auto version = reader.varint();
  const auto codec = reader.varint();
  if (!version || *version != 1) {
    error = "peer id CID is not version 1";
    return std::nullopt;
  }
  if (!codec || *codec != kLibp2pKeyCodec) {
    error = "peer id CID does not have the libp2p-key codec";
    return std::nullopt;
  }
  return from_bytes(std::span(*bytes).subspan(reader.position()), error);
}

std::span<const std::uint8_t> PeerId::inlined_key() const noexcept {
  if (size_ < 2 || bytes_[0] != kIdentityMultihash) return {};
  return std::span(bytes_).subspan(2, size_ - 2);
}

std::string PeerId::to_base58() const { return base58btc_encode(bytes()); }

std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) noexcept {
  return std::lexicographical_compare_three_way(a.bytes_.begin(), a.bytes_.begin() + a.size_,
                                                b.bytes_.begin(), b.bytes_.begin() + b.size_);
}

std::size_t PeerIdHash::operator()(const PeerId& id) const noexcept {
  const auto bytes = id.bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace networking::libp2p
