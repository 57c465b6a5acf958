// The routing table: 256 k-buckets by distance from our key, each of at most `bucket_size`
// peers ordered from least to most recently seen, with one pending entry per full bucket.
//
// A new connected peer for a full bucket waits `pending_timeout` as the pending entry; then it
// replaces the least recently seen entry if that one is disconnected by then, and is dropped
// otherwise. Time is passed in.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "networking/libp2p/kad/key.hpp"
#include "networking/libp2p/multiaddr.hpp"
#include "networking/libp2p/peer_id.hpp"

namespace networking::libp2p::kad {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct RoutingConfig {
  std::size_t bucket_size = 20;
  std::chrono::milliseconds pending_timeout = std::chrono::seconds(60);
  // Addresses kept per peer, newest first.
  std::size_t max_addresses = 32;
};

struct RoutingEntry {
  PeerId peer;
  Key key;
  std::vector<Multiaddr> addresses;
  bool connected = false;
};

enum class UpdateOutcome {
  inserted,  // a new entry of its bucket
  updated,   // it was in the table already (or pending): addresses and status refreshed
  pending,   // its bucket is full: it waits as the pending entry
  full,      // its bucket is full and already has a pending entry: not taken
  ignored,   // our own id, or a disconnected peer for a full bucket
};

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::ignored;
  std::size_t bucket = 0;
};

// A pending entry whose time came: promoted (replacing `evicted`) or dropped.
struct PendingResolved {
  std::size_t bucket = 0;
  PeerId peer;
  bool promoted = false;
  std::optional<PeerId> evicted;
  std::vector<Multiaddr> addresses;
};

class RoutingTable {
 public:
  RoutingTable(const PeerId& local, RoutingConfig config = {});

  const Key& local_key() const noexcept { return local_key_; }
  const RoutingConfig& config() const noexcept { return config_; }

  // Adds `peer` or refreshes it: `addresses` go first among its addresses; a connected peer
  // becomes the most recently seen of its bucket.
  UpdateResult update(const PeerId& peer, std::span<const Multiaddr> addresses, bool connected,
                      TimePoint now);
  // The peer's connection status changed; connecting makes it the most recently seen.
  void set_connected(const PeerId& peer, bool connected);
  bool remove(const PeerId& peer);

  // Resolves the pending entries whose time has come.
  std::vector<PendingResolved> apply_pending(TimePoint now);
  // When the next pending entry is due.
  std::optional<TimePoint> next_pending_deadline() const;

  const RoutingEntry* find(const PeerId& peer) const;
  // Up to `count` entries, closest to `target` first; `except` is left out.
  std::vector<const RoutingEntry*> closest(const Key& target, std::size_t count,
                                           const PeerId* except = nullptr) const;
  std::size_t size() const noexcept { return size_; }
  std::span<const RoutingEntry> bucket(std::size_t index) const { return buckets_[index].entries; }
  bool has_pending(std::size_t index) const { return buckets_[index].pending.has_value(); }
  // The lowest non-empty bucket index: where the peers closest to us are.
  std::optional<std::size_t> closest_nonempty_bucket() const;

 private:
  struct Pending {
    RoutingEntry entry;
    TimePoint deadline;
  };
  struct Bucket {
    std::vector<RoutingEntry> entries;  // least recently seen first
    std::optional<Pending> pending;
  };

  void merge_addresses(RoutingEntry& entry, std::span<const Multiaddr> addresses) const;

  Key local_key_;
  RoutingConfig config_;
  std::array<Bucket, kNumBuckets> buckets_;
  std::size_t size_ = 0;
};

}  // namespace networking::libp2p::kad
