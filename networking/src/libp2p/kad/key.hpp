// The Kademlia keyspace: SHA-256 of a peer id's bytes or of a record key, and the XOR distance
// between two such keys.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

#include "networking/libp2p/peer_id.hpp"

namespace networking::libp2p::kad {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNumBuckets = 256;

// A point of the keyspace; distances are points too, compared as 256-bit big-endian numbers.
struct Key {
  std::array<std::uint8_t, kKeyBytes> bytes{};

  friend bool operator==(const Key&, const Key&) = default;
  friend auto operator<=>(const Key&, const Key&) = default;
};
using Distance = Key;

Key key_of(const PeerId& peer);
Key key_of_bytes(std::span<const std::uint8_t> bytes);

Distance distance(const Key& a, const Key& b) noexcept;

// The bucket a key at `d` from us falls in: 255 for the farthest half of the keyspace down to
// 0 for distance 1; nothing for distance 0 (ourselves).
std::optional<std::size_t> bucket_index(const Distance& d) noexcept;

}  // namespace networking::libp2p::kad
