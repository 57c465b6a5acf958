/*
 * Keeps the routing table as 256 buckets indexed by bucket_index of the XOR distance from the
 * local key, each an ordered list of entries with the least recently seen at the front, plus at
 * most one pending entry. update inserts while a bucket has room and otherwise queues a connected
 * newcomer as pending; apply_pending, called with the time, later promotes it into free room or in
 * place of a disconnected front entry, and remove promotes it at once. size_ counts bucket entries
 * only, never pending ones.
 */
#include "networking/libp2p/kad/routing_table.hpp"

#include <algorithm>

namespace networking::libp2p::kad {

RoutingTable::RoutingTable(const PeerId& local, RoutingConfig config)
    : local_key_(key_of(local)), config_(config) {}

// New addresses come first, then the old ones, without duplicates or empty addresses, up to
// max_addresses: with a cap of 2, new {a} and old {b, c} give {a, b}.
void RoutingTable::merge_addresses(RoutingEntry& entry, std::span<const Multiaddr> addresses) const {
  std::vector<Multiaddr> merged;
  merged.reserve(std::min(config_.max_addresses, addresses.size() + entry.addresses.size()));
  const auto add = [&](const Multiaddr& address) {
    if (merged.size() >= config_.max_addresses || address.empty()) return;
    if (std::find(merged.begin(), merged.end(), address) == merged.end()) merged.push_back(address);
  };
  for (const auto& address : addresses) add(address);
  for (const auto& address : entry.addresses) add(address);
  entry.addresses = std::move(merged);
}

UpdateResult RoutingTable::update(const PeerId& peer, std::span<const Multiaddr> addresses,
                                  bool connected, TimePoint now) {
  const Key key = key_of(peer);
  const auto index = bucket_index(distance(local_key_, key));
  // The local peer, at distance 0, never enters the table.
  if (!index) return {UpdateOutcome::ignored, 0};
  Bucket& bucket = buckets_[*index];
  const auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                               [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it != bucket.entries.end()) {
    merge_addresses(*it, addresses);
    // Only a connected sighting moves the entry to the back; a disconnected one merges addresses
    // and leaves the connected flag as it was.
    if (connected) {
      it->connected = true;
      std::rotate(it, it + 1, bucket.entries.end());  // now the most recently seen
    }
    return {UpdateOutcome::updated, *index};
  }
  if (bucket.pending && bucket.pending->entry.peer == peer) {
    merge_addresses(bucket.pending->entry, addresses);
    // A pending entry takes the connected flag as given, either way.
    bucket.pending->entry.connected = connected;
    return {UpdateOutcome::updated, *index};
  }
  RoutingEntry entry{peer, key, {}, connected};
  merge_addresses(entry, addresses);
  if (bucket.entries.size() < config_.bucket_size) {
    bucket.entries.push_back(std::move(entry));
    ++size_;
    return {UpdateOutcome::inserted, *index};
  }
  // A full bucket queues only a connected peer; a disconnected one is ignored.
  if (!connected) return {UpdateOutcome::ignored, *index};
  // A bucket holds one pending entry, so a second connected newcomer is reported full and not
  // kept.
  if (bucket.pending) return {UpdateOutcome::full, *index};
  bucket.pending = Pending{std::move(entry), now + config_.pending_timeout};
  return {UpdateOutcome::pending, *index};
}

void RoutingTable::set_connected(const PeerId& peer, bool connected) {
  const auto index = bucket_index(distance(local_key_, key_of(peer)));
  if (!index) return;
  Bucket& bucket = buckets_[*index];
  const auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                               [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it != bucket.entries.end()) {
    it->connected = connected;
    // Disconnecting leaves the entry in place, so it drifts toward the front, where apply_pending
    // may evict it.
    if (connected) std::rotate(it, it + 1, bucket.entries.end());
  } else if (bucket.pending && bucket.pending->entry.peer == peer) {
    bucket.pending->entry.connected = connected;
  }
}

bool RoutingTable::remove(const PeerId& peer) {
  const auto index = bucket_index(distance(local_key_, key_of(peer)));
  if (!index) return false;
  Bucket& bucket = buckets_[*index];
  // Dropping a pending entry leaves size_ alone, as it was never counted.
  if (bucket.pending && bucket.pending->entry.peer == peer) {
    bucket.pending.reset();
    return true;
  }
  const auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                               [&](const RoutingEntry& e) { return e.peer == peer; });
  if (it == bucket.entries.end()) return false;
  bucket.entries.erase(it);
  --size_;
  // Room now: the pending entry takes it.
  if (bucket.pending) {
    bucket.entries.push_back(std::move(bucket.pending->entry));
    bucket.pending.reset();
    ++size_;
  }
  return true;
}

std::vector<PendingResolved> RoutingTable::apply_pending(TimePoint now) {
  std::vector<PendingResolved> resolved;
  for (std::size_t i = 0; i < kNumBuckets; ++i) {
    Bucket& bucket = buckets_[i];
    // Only pending entries whose deadline has been reached are resolved; a deadline equal to now
    // counts.
    if (!bucket.pending || bucket.pending->deadline > now) continue;
    Pending pending = std::move(*bucket.pending);
    bucket.pending.reset();
    PendingResolved result{i, pending.entry.peer, false, std::nullopt, pending.entry.addresses};
    if (bucket.entries.size() < config_.bucket_size) {
      bucket.entries.push_back(std::move(pending.entry));
      ++size_;
      result.promoted = true;
    } else if (!bucket.entries.front().connected) {
      result.evicted = bucket.entries.front().peer;
      bucket.entries.erase(bucket.entries.begin());
      bucket.entries.push_back(std::move(pending.entry));
      // Eviction trades one entry for another, so size_ is unchanged.
      result.promoted = true;
    }
    // Every resolved pending entry is reported, promoted or not, with its addresses.
    resolved.push_back(std::move(result));
  }
  return resolved;
}

std::optional<TimePoint> RoutingTable::next_pending_deadline() const {
  std::optional<TimePoint> next;
  for (const Bucket& bucket : buckets_) {
    // The earliest deadline among all buckets, or nothing when none is pending.
    if (bucket.pending && (!next || bucket.pending->deadline < *next)) next = bucket.pending->deadline;
  }
  return next;
}

const RoutingEntry* RoutingTable::find(const PeerId& peer) const {
  const auto index = bucket_index(distance(local_key_, key_of(peer)));
  if (!index) return nullptr;
  for (const RoutingEntry& entry : buckets_[*index].entries) {
    if (entry.peer == peer) return &entry;
  }
  return nullptr;
}

std::vector<const RoutingEntry*> RoutingTable::closest(const Key& target, std::size_t count,
                                                       const PeerId* except) const {
  std::vector<std::pair<Distance, const RoutingEntry*>> all;
  all.reserve(size_);
  for (const Bucket& bucket : buckets_) {
    for (const RoutingEntry& entry : bucket.entries) {
      // except leaves one peer out of the result.
      if (except && entry.peer == *except) continue;
      all.emplace_back(distance(entry.key, target), &entry);
    }
  }
  // Asking for more than the table holds returns every entry; partial_sort orders only the n
  // nearest and leaves the rest unordered.
  const std::size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const RoutingEntry*> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(all[i].second);
  return out;
}

std::optional<std::size_t> RoutingTable::closest_nonempty_bucket() const {
  // Bucket 0 holds the nearest keys, so the first nonempty index counting up from 0 is the closest
  // bucket; nothing when the table is empty.
  for (std::size_t i = 0; i < kNumBuckets; ++i) {
    if (!buckets_[i].entries.empty()) return i;
  }
  return std::nullopt;
}

}  // namespace networking::libp2p::kad
