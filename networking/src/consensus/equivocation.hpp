// Catching validators that vote for two blocks at one height and view.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "networking/consensus/vote.hpp"
#include "platform/binary_record.hpp"
#include "platform/record_time.hpp"
#include "platform/sharded_map.hpp"

namespace networking::consensus {

// Two votes of one validator for different blocks at one height and view. A plain value.
struct EquivocationEvidence {
  // The validator that voted twice.
  std::string validator_id;
  // The vote recorded first.
  CommitVote vote_a;
  // The later vote, for another block.
  CommitVote vote_b;
  std::uint64_t height = 0;
  std::uint64_t view = 0;
  // When the conflict was found.
  platform::RecordTime detected_at;

  // Whether the two votes prove a double vote by themselves: both signatures verify (a failure
  // logs the vote's WARN line), they carry the same validator_id, height and view, and their
  // block hashes differ. The evidence's own validator_id, height and view and the votes' chain
  // ids are not compared.
  bool verify() const;

  std::vector<std::uint8_t> encode() const { return platform::encode_record(*this); }
  static platform::DecodeResult<EquivocationEvidence> decode(platform::ByteView bytes) {
    return platform::decode_record<EquivocationEvidence>(bytes);
  }

  static constexpr std::string_view record_name = "struct EquivocationEvidence";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.validator_id, self.vote_a, self.vote_b, self.height, self.view, self.detected_at);
  }
  friend bool operator==(const EquivocationEvidence&, const EquivocationEvidence&) = default;
};

// Every vote it is shown, by (validator, height, view), the latest evidence of each validator
// and the ejected validators. Safe from any thread: each operation locks only the shard of its
// key. It checks no signature and ejects no one by itself; the engine ejects on evidence.
// Recorded votes stay until cleanup_old_votes; evidence and ejections stay for ever.
class EquivocationTracker {
 public:
  EquivocationTracker() = default;
  EquivocationTracker(const EquivocationTracker&) = delete;
  EquivocationTracker& operator=(const EquivocationTracker&) = delete;

  // check_vote_as(vote.validator_id, vote).
  std::optional<EquivocationEvidence> check_vote(const CommitVote& vote) {
    return check_vote_as(vote.validator_id, vote);
  }

  // Records the vote under (validator_id, its height, its view) when nothing is recorded there
  // and returns nothing; the same block hash again returns nothing and changes nothing; another
  // block hash returns evidence against the first recorded vote (which stays recorded) and
  // stores it as the validator's latest. The id is the validator the caller holds responsible,
  // so one validator voting under two voter ids is still caught. The look-up and the recording
  // are one step under the key's shard lock, and evidence is stored before that lock is
  // released: two first votes that race are still set against each other.
  std::optional<EquivocationEvidence> check_vote_as(std::string_view validator_id,
                                                    const CommitVote& vote);

  // Marks the validator ejected now (replacing an earlier time).
  void eject_validator(std::string_view validator_id);
  bool is_ejected(std::string_view validator_id) const;

  // Drops every recorded vote below `height`. Costs what it drops, not what is kept: the
  // engine calls it every round.
  void cleanup_old_votes(std::uint64_t height);

  // Copies of every validator's latest evidence, in no defined order.
  std::vector<EquivocationEvidence> get_equivocations() const;
  // Whether any validator has been caught (get_equivocations() would not be empty).
  bool has_equivocations() const { return evidence_by_validator_.size() != 0; }

  // The number of recorded votes, counted shard by shard.
  std::size_t recorded_vote_count() const { return recorded_votes_.size(); }

 private:
  struct VoteKey {
    std::string validator_id;
    std::uint64_t height = 0;
    std::uint64_t view = 0;
    friend bool operator==(const VoteKey&, const VoteKey&) = default;
  };
  struct VoteKeyHash {
    std::size_t operator()(const VoteKey& key) const noexcept;
  };

  // The first vote seen for each key; its block_hash is the hash the key is held to.
  platform::ShardedMap<VoteKey, CommitVote, VoteKeyHash> recorded_votes_;
  // The keys of recorded votes by height, so that a cleanup finds what is below its height
  // without walking every vote. A key is listed when its vote is first recorded, after the
  // shard lock is released; a cleanup takes the listed keys first and erases them after, so a
  // vote recorded while a cleanup runs is listed and dropped by the next one at the latest.
  std::mutex keys_by_height_mutex_;
  std::map<std::uint64_t, std::vector<VoteKey>> keys_by_height_;
  platform::ShardedMap<std::string, EquivocationEvidence> evidence_by_validator_;
  platform::ShardedMap<std::string, platform::RecordTime> ejected_validators_;
  // Raised after each ejection is stored, so while it is zero nobody is ejected and a look-up
  // needs no lock (every vote and every eligibility check asks, for each validator).
  std::atomic<std::uint64_t> ejections_{0};
};

}  // namespace networking::consensus
