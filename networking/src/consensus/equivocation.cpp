#include "networking/consensus/equivocation.hpp"

#include <algorithm>
#include <iterator>

namespace networking::consensus {

bool EquivocationEvidence::verify() const {
  return vote_a.verify_signature() && vote_b.verify_signature() &&
         vote_a.validator_id == vote_b.validator_id && vote_a.height == vote_b.height &&
         vote_a.view == vote_b.view && vote_a.block_hash != vote_b.block_hash;
}

std::size_t EquivocationTracker::VoteKeyHash::operator()(const VoteKey& key) const noexcept {
  std::size_t hash = std::hash<std::string_view>{}(key.validator_id);
  for (const std::uint64_t part : {key.height, key.view}) {
    hash ^= std::hash<std::uint64_t>{}(part) + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
  }
  return hash;
}

std::optional<EquivocationEvidence> EquivocationTracker::check_vote_as(
    std::string_view validator_id, const CommitVote& vote) {
  bool first = false;
  VoteKey key{std::string(validator_id), vote.height, vote.view};
  std::optional<EquivocationEvidence> evidence = recorded_votes_.with_or_insert(
      VoteKey(key),
      [&] {
        first = true;
        return vote;
      },
      [&](const CommitVote& recorded) -> std::optional<EquivocationEvidence> {
        if (first || recorded.block_hash == vote.block_hash) return std::nullopt;
        EquivocationEvidence evidence{
            std::string(validator_id),  recorded, vote, vote.height, vote.view,
            platform::RecordTime::now()};
        // Still under the recorded vote's shard lock: recorded votes, then evidence, always in
        // this order.
        evidence_by_validator_.insert_or_assign(std::string(validator_id), evidence);
        return evidence;
      });
  if (first) {
    const std::lock_guard lock(keys_by_height_mutex_);
    keys_by_height_[key.height].push_back(std::move(key));
  }
  return evidence;
}

void EquivocationTracker::eject_validator(std::string_view validator_id) {
  ejected_validators_.insert_or_assign(std::string(validator_id), platform::RecordTime::now());
  ejections_.fetch_add(1);
}

bool EquivocationTracker::is_ejected(std::string_view validator_id) const {
  if (ejections_.load() == 0) return false;
  return ejected_validators_.with_shared(validator_id, [](const platform::RecordTime&) {});
}

void EquivocationTracker::cleanup_old_votes(std::uint64_t height) {
  std::vector<VoteKey> dropped;
  {
    const std::lock_guard lock(keys_by_height_mutex_);
    const auto end = keys_by_height_.lower_bound(height);
    for (auto it = keys_by_height_.begin(); it != end; ++it) {
      std::move(it->second.begin(), it->second.end(), std::back_inserter(dropped));
    }
    keys_by_height_.erase(keys_by_height_.begin(), end);
  }
  for (const VoteKey& key : dropped) recorded_votes_.erase(key);
}

std::vector<EquivocationEvidence> EquivocationTracker::get_equivocations() const {
  std::vector<EquivocationEvidence> all;
  evidence_by_validator_.for_each(
      [&](const std::string&, const EquivocationEvidence& evidence) { all.push_back(evidence); });
  return all;
}

}  // namespace networking::consensus
