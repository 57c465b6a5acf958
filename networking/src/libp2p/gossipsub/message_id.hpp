// Message ids: who wrote the message and its sequence number, pubsub's origin stamp. The author
// goes in as the encoded public key its peer id inlines (for an Ed25519 id, the id without its
// two multihash bytes), followed by the 8 sequence-number bytes: the id js-libp2p computes
// for a signed message, so IHAVE and IWANT name the same messages on both sides.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "networking/libp2p/peer_id.hpp"

namespace networking::libp2p::gossipsub {

inline constexpr std::size_t kSeqnoBytes = 8;
inline constexpr std::size_t kMaxMessageIdBytes = PeerId::kMaxBytes + kSeqnoBytes;

// A value type stored inline, so caches keyed by it allocate nothing per id.
class MessageId {
 public:
  MessageId() = default;

  // Ids longer than any of ours are no id we could have seen: nothing.
  static std::optional<MessageId> from_bytes(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() > kMaxMessageIdBytes) return std::nullopt;
    MessageId id;
    std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
    id.size_ = static_cast<std::uint8_t>(bytes.size());
    return id;
  }
  // The id of `author`'s message `seqno`. A hashed peer id inlines no key; its multihash stands
  // in (such authors are refused anyway).
  static MessageId of(const PeerId& author, std::span<const std::uint8_t, kSeqnoBytes> seqno) noexcept {
    const auto key = author.inlined_key();
    return of_bytes(key.empty() ? author.bytes() : key, seqno);
  }

 private:
  static MessageId of_bytes(std::span<const std::uint8_t> author, std::span<const std::uint8_t, kSeqnoBytes> seqno) noexcept {
    MessageId id;
    std::copy(author.begin(), author.end(), id.bytes_.begin());
    std::copy(seqno.begin(), seqno.end(), id.bytes_.begin() + static_cast<std::ptrdiff_t>(author.size()));
    id.size_ = static_cast<std::uint8_t>(author.size() + kSeqnoBytes);
    return id;
  }

 public:
  std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), size_}; }
  std::string to_hex() const;

  friend bool operator==(const MessageId& a, const MessageId& b) noexcept {
    return a.size_ == b.size_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.size_, b.bytes_.begin());
  }

 private:
  std::array<std::uint8_t, kMaxMessageIdBytes> bytes_{};
  std::uint8_t size_ = 0;
};

struct MessageIdHash {
  std::size_t operator()(const MessageId& id) const noexcept {
    const auto b = id.bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

// 8 bytes, big-endian.
inline std::array<std::uint8_t, kSeqnoBytes> seqno_bytes(std::uint64_t seqno) noexcept {
  std::array<std::uint8_t, kSeqnoBytes> out;
  for (std::size_t i = 0; i < kSeqnoBytes; ++i) out[i] = static_cast<std::uint8_t>(seqno >> (8 * (kSeqnoBytes - 1 - i)));
  return out;
}

}  // namespace networking::libp2p::gossipsub

template <>
struct std::hash<networking::libp2p::gossipsub::MessageId> : networking::libp2p::gossipsub::MessageIdHash {};
