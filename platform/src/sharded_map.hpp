// A concurrent hash map split into independently locked shards.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace platform {

// Hashes std::string keys and anything viewable as one alike, so text maps are searched
// with a std::string_view without building a key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

namespace sharded_map_detail {
template <class Key>
struct DefaultHash {
  using type = std::hash<Key>;
};
template <>
struct DefaultHash<std::string> {
  using type = TextHash;
};
}  // namespace sharded_map_detail

// Each shard is a std::unordered_map behind its own std::shared_mutex; only keys in the
// same shard contend, and lookups take the shard's lock shared. Every operation takes
// plain callbacks and holds a shard lock only while it runs, so no lock can be held
// across a co_await; callbacks must not wait and must not call back into the map.
//
// Values are typically std::shared_ptr handles: get() and get_or_insert() return copies.
// All members are safe from any thread.
template <class Key, class Value, class Hash = typename sharded_map_detail::DefaultHash<Key>::type,
          std::size_t ShardCount = 64>
class ShardedMap {
  static_assert((ShardCount & (ShardCount - 1)) == 0, "ShardCount must be a power of two");

 public:
  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // A copy of the value for `key`, or nothing.
  template <class K>
  std::optional<Value> get(const K& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  // A copy of the value for `key`; when absent, `make()` builds it under the shard's
  // exclusive lock and it is inserted under an owned copy of the key. Concurrent calls
  // for one key therefore run `make` once and all return that value.
  template <class K, class Make>
  Value get_or_insert(K&& key, Make&& make) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) {
      it = shard.map.emplace(Key(std::forward<K>(key)), std::forward<Make>(make)()).first;
    }
    return it->second;
  }

  // Stores `value` under `key`, replacing any value there. True when the key was new.
  template <class K, class V>
  bool insert_or_assign(K&& key, V&& value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return shard.map.insert_or_assign(Key(std::forward<K>(key)), std::forward<V>(value)).second;
  }

  // Removes the entry for `key`; true when there was one.
  template <class K>
  bool erase(const K& key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    shard.map.erase(it);
    return true;
  }

  // Removes the entry for `key` and returns its value, or nothing when there was none.
  template <class K>
  std::optional<Value> take(const K& key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    std::optional<Value> value(std::move(it->second));
    shard.map.erase(it);
    return value;
  }

  // Removes every entry for which `pred(const Key&, const Value&)` is true, one shard at
  // a time; returns how many.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    std::size_t erased = 0;
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      erased += std::erase_if(shard.map, [&](const auto& entry) {
        return pred(entry.first, entry.second);
      });
    }
    return erased;
  }

  // Runs `f(Value&)` on the entry for `key` under the shard's exclusive lock; false
  // (without calling f) when there is no entry.
  template <class K, class F>
  bool with(const K& key, F&& f) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  // Runs `f(Value&)` on the entry for `key` under the shard's exclusive lock, inserting
  // `make()` under an owned copy of the key first when there is none; returns what f
  // returns. Lookup, insertion and f form one step that no other call on the key can split.
  template <class K, class Make, class F>
  decltype(auto) with_or_insert(K&& key, Make&& make, F&& f) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) {
      it = shard.map.emplace(Key(std::forward<K>(key)), std::forward<Make>(make)()).first;
    }
    return std::forward<F>(f)(it->second);
  }

  // Runs `f(const Value&)` on the entry for `key` under the shard's shared lock.
  template <class K, class F>
  bool with_shared(const K& key, F&& f) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    std::forward<F>(f)(std::as_const(it->second));
    return true;
  }

  // Runs `f(const Key&, const Value&)` on every entry, one shard at a time under its
  // shared lock. Entries added or removed meanwhile in other shards may or may not be seen.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, value] : shard.map) f(key, value);
    }
  }

  // The number of entries, counted shard by shard.
  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      total += shard.map.size();
    }
    return total;
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, Value, Hash, std::equal_to<>> map;
  };

  // The shard comes from the high bits of the mixed hash; the map inside uses the hash
  // modulo its bucket count, so the two choices stay independent.
  template <class K>
  std::size_t shard_index(const K& key) const {
    const auto mixed = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    constexpr int kShardBits = std::countr_zero(ShardCount);
    if constexpr (kShardBits == 0) {
      return 0;
    } else {
      return static_cast<std::size_t>(mixed >> (64 - kShardBits));
    }
  }
  template <class K>
  Shard& shard_for(const K& key) {
    return shards_[shard_index(key)];
  }
  template <class K>
  const Shard& shard_for(const K& key) const {
    return shards_[shard_index(key)];
  }

  std::array<Shard, ShardCount> shards_;
};

}  // namespace platform
