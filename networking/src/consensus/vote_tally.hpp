// The blocks waiting for votes, the votes each holds, and the certificate a quorum of them
// forms.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "networking/consensus/invariant.hpp"
#include "networking/consensus/quorum_cert.hpp"
#include "networking/consensus/shared_block.hpp"
#include "networking/consensus/vote.hpp"
#include "platform/digest.hpp"
#include "platform/record_time.hpp"
#include "platform/sharded_map.hpp"

namespace networking::consensus {

// The tally never counts fewer validators than this (nor more than are eligible).
inline constexpr std::size_t kMinimumEffectiveValidators = 15;

// A block waiting for votes.
struct PendingBlock {
  SharedBlock block;
  // One vote per validator, under the id of the validator it is attributed to (whatever voter
  // id it carries); a later vote of that validator replaces its earlier one.
  std::map<std::string, CommitVote, std::less<>> votes;
  // The proposer id given with the block.
  std::string proposer;
  // When the block became pending.
  std::chrono::steady_clock::time_point received_at;
};

struct PendingKey {
  std::uint64_t height = 0;
  platform::Sha256Digest hash{};
  friend bool operator==(const PendingKey&, const PendingKey&) = default;
};
struct PendingKeyHash {
  std::size_t operator()(const PendingKey& key) const noexcept;
};

// The validators a tally's quorum is reckoned from: the validators seen active, at least
// kMinimumEffectiveValidators of them, but never more than the `known` eligible ones.
constexpr std::size_t effective_validators(std::size_t active, std::size_t known) noexcept {
  const std::size_t floor = active > kMinimumEffectiveValidators ? active
                                                                 : kMinimumEffectiveValidators;
  return floor < known ? floor : known;
}

// A certificate formed from the votes of a pending block.
struct FormedCertificate {
  QuorumCert cert;
  // Entry i's vote was checked on admission over the very message the certificate asks for
  // (same chain id, height, view and hash): its signature need not be verified again.
  std::vector<bool> checked;
};

// The certificate of `pending`'s block in `view`, stamped `timestamp`: one signature per
// counted validator, in the order of the validators' ids, each under the voter id its vote
// carried; the chain id of the first of them. `pending` holds at least one vote.
FormedCertificate form_certificate(const PendingBlock& pending, std::uint64_t view,
                                   platform::RecordTime timestamp);

// What counting one vote came to.
struct VoteCount {
  // The vote's block is pending here.
  bool held = false;
  // The validators whose votes the block holds now.
  std::size_t count = 0;
  // The block and its certificate, when `count` reached the quorum.
  std::optional<std::pair<SharedBlock, FormedCertificate>> formed;
};

// The pending blocks of one engine, by height and hash, in a sharded map: every member locks
// only the shards it touches, one at a time, for one step; none waits. Safe from any thread.
class VoteTally {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // A copy of the entry for `key`.
  std::optional<PendingBlock> get(const PendingKey& key) const { return pending_blocks_.get(key); }
  // Momentary, taken shard by shard.
  std::size_t size() const { return pending_blocks_.size(); }

  // Makes `block` pending with no votes unless it is pending already (an entry keeps its votes).
  void add(const PendingKey& key, const SharedBlock& block, std::string_view proposer,
           Instant now);
  // The votes the entry of `key` holds; 1 when it is gone.
  std::uint64_t votes_held(const PendingKey& key) const;

  // f(key, entry) for every entry at `height`, each under its shard's shared lock.
  template <class F>
  void for_each_at(std::uint64_t height, F&& f) const {
    pending_blocks_.for_each([&](const PendingKey& key, const PendingBlock& pending) {
      if (key.height == height) f(key, pending);
    });
  }
  // The height of a pending block with this hash (the first found), if any.
  std::optional<std::uint64_t> height_of(const platform::Sha256Digest& hash) const;
  // The hashes of the blocks pending at `height` other than `hash`.
  std::vector<platform::Sha256Digest> rivals(std::uint64_t height,
                                             const platform::Sha256Digest& hash) const;

  // Drops what waits at `height`; at `height` and below; the blocks of a view below `view` at
  // `height`; and the entries older than `max_age` that can no longer commit: at `committed`
  // or below, or from a view below `view`. Each returns how many went.
  std::size_t drop_height(std::uint64_t height);
  std::size_t drop_through(std::uint64_t height);
  std::size_t drop_stale_views(std::uint64_t height, std::uint64_t view);
  std::size_t drop_aged(Instant now, std::chrono::steady_clock::duration max_age,
                        std::uint64_t committed, std::uint64_t view);
  // Removes every vote counted for these validators, from every entry, one entry at a time.
  void drop_votes_of(std::initializer_list<std::string_view> validators);

  // Counts `vote` for `validator` in the entry of `key`, replacing that validator's earlier
  // vote there, and when the entry then holds `needed` votes forms their certificate, in the
  // view and with the time stamp() gives (called under the entry's lock, only then). Nothing
  // happens when the block is not pending.
  template <class Stamp>
  VoteCount count(const PendingKey& key, std::string validator, CommitVote vote,
                  std::size_t needed, Stamp&& stamp) {
    VoteCount result;
    result.held = pending_blocks_.with(key, [&](PendingBlock& pending) {
      const std::size_t before = pending.votes.size();
      const bool added = pending.votes.insert_or_assign(std::move(validator), std::move(vote)).second;
      result.count = pending.votes.size();
      CONSENSUS_INVARIANT(result.count == before + (added ? 1 : 0),
                          "a vote at height {} counted {} times over", key.height,
                          result.count - before);
      if (result.count < needed) return;
      const auto [view, timestamp] = stamp();
      result.formed.emplace(pending.block, form_certificate(pending, view, timestamp));
    });
    return result;
  }

 private:
  platform::ShardedMap<PendingKey, PendingBlock, PendingKeyHash> pending_blocks_;
};

}  // namespace networking::consensus
