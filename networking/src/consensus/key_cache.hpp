// Checked Ed25519 keys by their 32 bytes, so that a validator's key is point-checked and set
// up once and every later vote costs one verification.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "platform/ed25519.hpp"

namespace networking::consensus {

// A bounded cache split into independently locked shards; safe from any thread. Only keys
// that pass the point check are kept, so a flood of invalid keys cannot push out good ones.
// A full shard drops one of its keys for the new one.
class VerifyingKeyCache {
 public:
  static constexpr std::size_t kShardCount = 16;
  static constexpr std::size_t kDefaultCapacity = 4096;

  // Holds at most `capacity` keys (at least one per shard).
  explicit VerifyingKeyCache(std::size_t capacity = kDefaultCapacity);
  VerifyingKeyCache(const VerifyingKeyCache&) = delete;
  VerifyingKeyCache& operator=(const VerifyingKeyCache&) = delete;

  // The checked key for `bytes`, or nothing when they are not a valid point
  // (platform::Ed25519VerifyingKey::from_bytes).
  std::optional<platform::Ed25519VerifyingKey> get(const platform::Ed25519PublicKey& bytes);

  // The number of keys held, counted shard by shard.
  std::size_t size() const;

  // The cache the vote and certificate checks use.
  static VerifyingKeyCache& shared();

 private:
  struct KeyHash {
    std::size_t operator()(const platform::Ed25519PublicKey& key) const noexcept;
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<platform::Ed25519PublicKey, platform::Ed25519VerifyingKey, KeyHash> keys;
  };

  Shard& shard_for(const platform::Ed25519PublicKey& key) noexcept;

  std::size_t shard_capacity_;
  std::array<Shard, kShardCount> shards_;
};

}  // namespace networking::consensus
