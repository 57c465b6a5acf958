// Peer ids: the multihash of a peer's encoded public key.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace networking::libp2p {

// Multihash codes a peer id may use.
inline constexpr std::uint8_t kIdentityMultihash = 0x00;
inline constexpr std::uint8_t kSha256Multihash = 0x12;
// Keys whose encoding is at most this long are inlined (identity multihash), longer ones hashed.
inline constexpr std::size_t kMaxInlineKeyLength = 42;
// The multicodec of a peer id inside a CID.
inline constexpr std::uint8_t kLibp2pKeyCodec = 0x72;

// A value type of at most 44 bytes, stored inline, so peer ids are cheap map keys.
class PeerId {
 public:
  static constexpr std::size_t kMaxBytes = 2 + kMaxInlineKeyLength;

  // The identity multihash of an encoded public key (our Ed25519 keys encode to 36 bytes).
  // Longer encodings are refused: this system has no key type that needs hashing.
  static std::optional<PeerId> from_encoded_public_key(std::span<const std::uint8_t> encoded);
  // A multihash: identity with at most 42 bytes, or SHA-256 with 32. On failure returns
  // nothing and sets `error`.
  static std::optional<PeerId> from_bytes(std::span<const std::uint8_t> bytes, std::string& error);
  // Base58btc of the multihash ("12D3KooW...", "Qm..."), or a CIDv1 in multibase base32
  // ("bafzaa...") with the libp2p-key codec. On failure returns nothing and sets `error`.
  static std::optional<PeerId> parse(std::string_view text, std::string& error);

  std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), size_}; }
  // The encoded public key inside an identity multihash; empty for a hashed id.
  std::span<const std::uint8_t> inlined_key() const noexcept;
  std::string to_base58() const;

  friend bool operator==(const PeerId& a, const PeerId& b) noexcept {
    return a.size_ == b.size_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.size_,
                                            b.bytes_.begin());
  }
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) noexcept;

 private:
  PeerId() = default;

  std::array<std::uint8_t, kMaxBytes> bytes_{};
  std::uint8_t size_ = 0;
};

struct PeerIdHash {
  std::size_t operator()(const PeerId& id) const noexcept;
};

}  // namespace networking::libp2p

template <>
struct std::hash<networking::libp2p::PeerId> : networking::libp2p::PeerIdHash {};

template <>
struct fmt::formatter<networking::libp2p::PeerId> : fmt::formatter<std::string_view> {
  auto format(const networking::libp2p::PeerId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_base58(), ctx);
  }
};
