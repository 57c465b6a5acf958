// The tally of pending blocks: the quorum's denominator, the certificate its votes form, and a
// validator counted once however often its vote arrives.
#include "networking/consensus/vote_tally.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consensus_test_support.hpp"
#include "engine_fixture.hpp"

namespace networking::consensus {
namespace {

using consensus_test::bytes_of;
using consensus_test::make_block;
using consensus_test::zero_hash;

TEST(EffectiveValidators, AtLeastFifteenButNeverMoreThanAreEligible) {
  struct Case {
    std::size_t active;
    std::size_t known;
    std::size_t effective;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 0},
           {3, 4, 4},     // a small network counts all its eligible validators
           {3, 20, 15},   // few seen active: the floor
           {15, 15, 15},
           {20, 30, 20},  // more active than the floor
           {20, 18, 18},  // active ids beyond the eligible ones do not count
       }) {
    EXPECT_EQ(effective_validators(c.active, c.known), c.effective)
        << c.active << " active, " << c.known << " known";
  }
}

PendingBlock pending_at(std::uint64_t height) {
  return PendingBlock{SharedBlock::make(make_block(height, 0, zero_hash(), "tally")), {}, "val-a",
                      {}};
}

CommitVote vote_for_block(std::string_view voter, const PendingBlock& pending,
                          std::uint64_t view, std::string_view chain = "chain") {
  return CommitVote::new_signed(bytes_of(chain), pending.block->height, view,
                                {pending.block.hash.begin(), pending.block.hash.end()},
                                std::string(voter), consensus_test::key_for(voter));
}

TEST(FormCertificate, OneSignaturePerValidatorAndOnlyMatchingVotesMarkedChecked) {
  // Each case puts one vote of val-b beside matching votes of val-a and val-c; the vote of
  // val-b differs in one field from what the certificate (view 2) asks for.
  struct Case {
    const char* what;
    std::uint64_t view;
    std::optional<std::uint64_t> height;
    std::string chain;
    bool other_hash;
    bool checked;
  };
  for (const Case& c : std::vector<Case>{
           {"matching", 2, std::nullopt, "chain", false, true},
           {"another view", 1, std::nullopt, "chain", false, false},
           {"another height", 2, 99, "chain", false, false},
           {"another chain", 2, std::nullopt, "other", false, false},
           {"another block", 2, std::nullopt, "chain", true, false},
       }) {
    SCOPED_TRACE(c.what);
    PendingBlock pending = pending_at(7);
    pending.votes.emplace("val-a", vote_for_block("val-a", pending, 2));
    CommitVote odd = vote_for_block("val-b", pending, c.view, c.chain);
    if (c.height) odd.height = *c.height;
    if (c.other_hash) odd.block_hash = consensus_test::hash_of("other");
    // Attributed to val-b but carrying the voter id "b-voter": the signature keeps the voter id.
    odd.validator_id = "b-voter";
    pending.votes.emplace("val-b", odd);
    pending.votes.emplace("val-c", vote_for_block("val-c", pending, 2));
    const platform::RecordTime stamp{};

    const FormedCertificate formed = form_certificate(pending, 2, stamp);
    EXPECT_EQ(formed.cert.height, 7u);
    EXPECT_EQ(formed.cert.view, 2u);
    EXPECT_EQ(formed.cert.chain_id, bytes_of("chain"));  // the first validator's, val-a
    EXPECT_EQ(formed.cert.block_hash,
              std::vector<std::uint8_t>(pending.block.hash.begin(), pending.block.hash.end()));
    ASSERT_EQ(formed.cert.signatures.size(), 3u);
    EXPECT_EQ(formed.cert.signatures[0].validator_id, "val-a");
    EXPECT_EQ(formed.cert.signatures[1].validator_id, "b-voter");
    EXPECT_EQ(formed.cert.signatures[2].validator_id, "val-c");
    EXPECT_EQ(formed.checked, (std::vector<bool>{true, c.checked, true}));
  }
}

TEST(VoteTally, AValidatorCountsOnceHoweverOftenItsVoteArrives) {
  // (validator, view of its vote): the quorum is 3; the count after each vote.
  struct Step {
    std::string validator;
    std::uint64_t view;
    std::size_t count;
    bool formed;
  };
  const std::vector<Step> steps = {
      {"val-a", 0, 1, false},
      {"val-a", 0, 1, false},  // the same vote again
      {"val-a", 1, 1, false},  // a later vote of val-a replaces its first
      {"val-b", 0, 2, false},
      {"val-b", 0, 2, false},
      {"val-c", 0, 3, true},
      {"val-c", 0, 3, true},   // still a quorum of three, not four
  };
  VoteTally tally;
  const PendingBlock pending = pending_at(3);
  const PendingKey key{3, pending.block.hash};
  tally.add(key, pending.block, "val-a", {});
  int stamps = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.validator + " view " + std::to_string(step.view));
    const VoteCount counted =
        tally.count(key, step.validator, vote_for_block(step.validator, pending, step.view), 3, [&] {
          ++stamps;
          return std::pair{std::uint64_t{0}, platform::RecordTime{}};
        });
    EXPECT_TRUE(counted.held);
    EXPECT_EQ(counted.count, step.count);
    EXPECT_EQ(tally.votes_held(key), step.count);
    ASSERT_EQ(counted.formed.has_value(), step.formed);
    if (counted.formed) {
      EXPECT_EQ(counted.formed->first.hash, pending.block.hash);
      EXPECT_EQ(counted.formed->second.cert.signatures.size(), 3u);
    }
  }
  // Only the quorum's votes asked for the view and the time.
  EXPECT_EQ(stamps, 2);
  // val-a's certificate entry is its later vote, cast in view 1.
  const std::optional<PendingBlock> held = tally.get(key);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->votes.at("val-a").view, 1u);
}

TEST(VoteTally, AVoteForABlockNotPendingIsNotCounted) {
  VoteTally tally;
  const PendingBlock pending = pending_at(3);
  const VoteCount counted = tally.count(PendingKey{3, pending.block.hash}, "val-a",
                                        vote_for_block("val-a", pending, 0), 1, [] {
                                          return std::pair{std::uint64_t{0},
                                                           platform::RecordTime{}};
                                        });
  EXPECT_FALSE(counted.held);
  EXPECT_FALSE(counted.formed);
  EXPECT_EQ(tally.size(), 0u);
  EXPECT_EQ(tally.votes_held(PendingKey{3, pending.block.hash}), 1u);  // gone counts as one
}

TEST(VoteTally, AnEntryKeepsItsVotesWhenItsBlockComesAgain) {
  VoteTally tally;
  const PendingBlock pending = pending_at(3);
  const PendingKey key{3, pending.block.hash};
  tally.add(key, pending.block, "val-a", {});
  tally.count(key, "val-b", vote_for_block("val-b", pending, 0), 3,
              [] { return std::pair{std::uint64_t{0}, platform::RecordTime{}}; });
  tally.add(key, pending.block, "someone else", {});
  const std::optional<PendingBlock> held = tally.get(key);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->votes.size(), 1u);
  EXPECT_EQ(held->proposer, "val-a");
}

TEST(VoteTally, WhatIsDroppedAndWhatStays) {
  using namespace std::chrono_literals;
  const VoteTally::Instant now = VoteTally::Instant(1000h);
  // Entries (height, view, age); the chain is at height 5 and view 2, and the age limit 30 s.
  struct Entry {
    std::uint64_t height;
    std::uint64_t view;
    std::chrono::seconds age;
    bool aged_out;
  };
  const std::vector<Entry> entries = {
      {5, 2, 31s, true},    // at the committed height
      {4, 3, 30s, true},    // below it, the limit reached exactly
      {6, 1, 40s, true},    // above, but from an older view
      {6, 2, 40s, false},   // above, in the current view: it may still commit
      {6, 3, 40s, false},
      {5, 2, 29s, false},   // young
      {6, 1, 1s, false},
  };
  VoteTally tally;
  std::vector<PendingKey> keys;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SharedBlock block = SharedBlock::make(
        make_block(entries[i].height, entries[i].view, zero_hash(), std::to_string(i)));
    keys.push_back(PendingKey{entries[i].height, block.hash});
    tally.add(keys.back(), block, "val-a", now - entries[i].age);
  }
  std::size_t expected = 0;
  for (const Entry& entry : entries) expected += entry.aged_out ? 1 : 0;
  EXPECT_EQ(tally.drop_aged(now, 30s, 5, 2), expected);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(tally.get(keys[i]).has_value(), !entries[i].aged_out) << "entry " << i;
  }

  // Of what stays: the view-1 entry at 6 is a stale view there; then everything at 6.
  EXPECT_EQ(tally.rivals(6, keys[3].hash).size(), 2u);
  EXPECT_EQ(tally.height_of(keys[4].hash), std::optional<std::uint64_t>(6));
  EXPECT_EQ(tally.drop_stale_views(6, 2), 1u);
  EXPECT_EQ(tally.drop_height(6), 2u);
  EXPECT_EQ(tally.drop_through(5), 1u);
  EXPECT_EQ(tally.size(), 0u);
}

TEST(VoteTally, AnEjectedValidatorsVotesLeaveEveryEntry) {
  VoteTally tally;
  std::vector<PendingKey> keys;
  for (std::uint64_t height : {3, 4}) {
    const PendingBlock pending = pending_at(height);
    keys.push_back(PendingKey{height, pending.block.hash});
    tally.add(keys.back(), pending.block, "val-a", {});
    for (const char* validator : {"val-a", "val-b", "val-c"}) {
      tally.count(keys.back(), validator, vote_for_block(validator, pending, 0), 9,
                  [] { return std::pair{std::uint64_t{0}, platform::RecordTime{}}; });
    }
  }
  tally.drop_votes_of({"val-b", "val-c"});
  for (const PendingKey& key : keys) {
    const std::optional<PendingBlock> held = tally.get(key);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->votes.size(), 1u);
    EXPECT_EQ(held->votes.begin()->first, "val-a");
  }
}

}  // namespace
}  // namespace networking::consensus
