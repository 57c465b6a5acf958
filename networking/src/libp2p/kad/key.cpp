/*
 * Hashes peer ids and byte strings into the keyspace with SHA-256 and turns the XOR distance of
 * two keys into a bucket number.
 */
#include "networking/libp2p/kad/key.hpp"

#include <bit>

#include "platform/digest.hpp"

namespace networking::libp2p::kad {

Key key_of_bytes(std::span<const std::uint8_t> bytes) {
  return Key{platform::sha256(bytes)};
}

Key key_of(const PeerId& peer) { return key_of_bytes(peer.bytes()); }

Distance distance(const Key& a, const Key& b) noexcept {
  Distance d;
  for (std::size_t i = 0; i < kKeyBytes; ++i) d.bytes[i] = a.bytes[i] ^ b.bytes[i];
  return d;
}

std::optional<std::size_t> bucket_index(const Distance& d) noexcept {
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    if (d.bytes[i] != 0) {
      const auto leading = static_cast<std::size_t>(std::countl_zero(d.bytes[i]));
      // The bucket is 255 minus the leading zero bits of the whole 256-bit distance: a first byte
      // of 0x80 gives bucket 255, and distance 1 has 255 zeros and gives bucket 0.
      return kNumBuckets - 1 - (i * 8 + leading);
    }
  }
  return std::nullopt;
}

}  // namespace networking::libp2p::kad
