// A set whose keys are forgotten `ttl` after they were added: the seen cache and the ids of our
// own publications. Keys are filed in a ring of time buckets in the order they came, so
// expiring takes whole buckets from the front and never scans the set.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <vector>

namespace networking::libp2p::gossipsub {

using TimePoint = std::chrono::steady_clock::time_point;

template <class Key, class Hash = std::hash<Key>>
class TimeCache {
 public:
  // Keys added within one bucket's width share it; a key is dropped at most one width after it
  // expired, and a lookup never sees it expired.
  explicit TimeCache(std::chrono::steady_clock::duration ttl)
      : ttl_(ttl), width_(std::max<std::chrono::steady_clock::duration>(ttl / 16, std::chrono::milliseconds(1))) {}

  // Adds `key` at `now`; false when it is there already and not expired.
  bool insert(const Key& key, TimePoint now) {
    expire(now);
    auto [it, added] = entries_.try_emplace(key, now);
    if (!added) {
      if (it->second + ttl_ > now) return false;
      it->second = now;  // expired but not yet dropped: a new life in the newest bucket
    }
    if (buckets_.empty() || now >= buckets_.back().start + width_) buckets_.push_back({now, {}});
    buckets_.back().keys.push_back(key);
    return true;
  }

  bool contains(const Key& key, TimePoint now) const {
    const auto it = entries_.find(key);
    return it != entries_.end() && it->second + ttl_ > now;
  }

  // Drops the buckets whose every key has expired at `now`.
  void expire(TimePoint now) {
    while (!buckets_.empty() && buckets_.front().start + width_ + ttl_ <= now) {
      for (const Key& key : buckets_.front().keys) {
        const auto it = entries_.find(key);
        // A key added again later lives on under its newer time.
        if (it != entries_.end() && it->second + ttl_ <= now) entries_.erase(it);
      }
      buckets_.pop_front();
    }
  }

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Bucket {
    TimePoint start;
    std::vector<Key> keys;
  };

  std::chrono::steady_clock::duration ttl_;
  std::chrono::steady_clock::duration width_;
  std::unordered_map<Key, TimePoint, Hash> entries_;
  std::deque<Bucket> buckets_;
};

}  // namespace networking::libp2p::gossipsub
