#include "networking/consensus/key_cache.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>

namespace networking::consensus {

std::size_t VerifyingKeyCache::KeyHash::operator()(
    const platform::Ed25519PublicKey& key) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

VerifyingKeyCache::VerifyingKeyCache(std::size_t capacity)
    : shard_capacity_(std::max<std::size_t>(1, capacity / kShardCount)) {}

VerifyingKeyCache::Shard& VerifyingKeyCache::shard_for(
    const platform::Ed25519PublicKey& key) noexcept {
  // The map inside takes the hash modulo its bucket count; the shard comes from the top bits of
  // the mixed hash, so the two choices stay independent.
  const auto mixed = static_cast<std::uint64_t>(KeyHash{}(key)) * 0x9E3779B97F4A7C15ull;
  return shards_[mixed >> 60];
}
static_assert(VerifyingKeyCache::kShardCount == 16, "shard_for takes the top 4 bits");

std::optional<platform::Ed25519VerifyingKey> VerifyingKeyCache::get(
    const platform::Ed25519PublicKey& bytes) {
  Shard& shard = shard_for(bytes);
  {
    std::shared_lock lock(shard.mutex);
    if (auto it = shard.keys.find(bytes); it != shard.keys.end()) return it->second;
  }
  // The point check and the key set-up run outside the lock; two threads that miss on one
  // key at once both do them, and the second insertion finds the first.
  auto key = platform::Ed25519VerifyingKey::from_bytes(bytes);
  if (!key) return std::nullopt;
  std::unique_lock lock(shard.mutex);
  if (shard.keys.size() >= shard_capacity_ && !shard.keys.contains(bytes)) {
    shard.keys.erase(shard.keys.begin());
  }
  shard.keys.emplace(bytes, *key);
  return key;
}

std::size_t VerifyingKeyCache::size() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    total += shard.keys.size();
  }
  return total;
}

VerifyingKeyCache& VerifyingKeyCache::shared() {
  static VerifyingKeyCache cache;
  return cache;
}

}  // namespace networking::consensus
