/*
 * Checks EquivocationTracker and EquivocationEvidence. The tracker remembers the first commit vote
 * for each validator, height and view, and check_vote returns evidence when a later vote at that
 * key names another block. check_vote_as does the same under a validator id given by the caller.
 * Evidence verifies only for one voter, height and view, two different hashes and two valid
 * signatures, and it must survive encode and decode. cleanup_old_votes forgets votes below a
 * height but keeps evidence and ejections, and two threads racing first votes must yield evidence
 * exactly once per round.
 */
#include "networking/consensus/equivocation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "consensus_test_support.hpp"
#include "test_support/captured_log.hpp"

namespace networking::consensus {
namespace {

using consensus_test::hash_of;
using consensus_test::leveled_lines;
using consensus_test::vote_of;

// Every conflicting vote is set against the vote recorded first, not against the previous
// conflict, so the evidence for z pairs x with z rather than y with z.
TEST(EquivocationTracker, ASecondBlockIsSetAgainstTheFirstEveryTime) {
  EquivocationTracker tracker;
  const CommitVote x = vote_of("v1", 5, 2, "X");
  const CommitVote y = vote_of("v1", 5, 2, "Y");
  const CommitVote z = vote_of("v1", 5, 2, "Z");
  EXPECT_FALSE(tracker.check_vote(x));

  const auto against_y = tracker.check_vote(y);
  ASSERT_TRUE(against_y);
  EXPECT_EQ(against_y->validator_id, "v1");
  EXPECT_EQ(against_y->vote_a, x);
  EXPECT_EQ(against_y->vote_b, y);
  EXPECT_EQ(against_y->height, 5u);
  EXPECT_EQ(against_y->view, 2u);
  EXPECT_TRUE(against_y->verify());

  const auto against_z = tracker.check_vote(z);
  ASSERT_TRUE(against_z);
  EXPECT_EQ(against_z->vote_a, x);
  EXPECT_EQ(against_z->vote_b, z);
  // The latest evidence replaces the earlier one of the same validator.
  const auto stored = tracker.get_equivocations();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], *against_z);
  // Conflicting votes are answered with evidence but not recorded, so one vote is held after three
  // arrived.
  EXPECT_EQ(tracker.recorded_vote_count(), 1u);
  // The tracker ejects no one itself.
  EXPECT_FALSE(tracker.is_ejected("v1"));
}

// An identical repeat is no conflict and is not counted twice, while a changed view, height or
// validator makes a new key, so each is a first vote and the count goes from 1 to 4.
TEST(EquivocationTracker, RepeatsOtherViewsAndOtherValidatorsAreNoConflict) {
  EquivocationTracker tracker;
  const CommitVote x = vote_of("v1", 5, 2, "X");
  EXPECT_FALSE(tracker.check_vote(x));
  EXPECT_FALSE(tracker.check_vote(x));
  EXPECT_EQ(tracker.recorded_vote_count(), 1u);
  EXPECT_FALSE(tracker.check_vote(vote_of("v1", 5, 3, "Y")));
  EXPECT_FALSE(tracker.check_vote(vote_of("v1", 6, 2, "Y")));
  EXPECT_FALSE(tracker.check_vote(vote_of("v2", 5, 2, "Y")));
  EXPECT_EQ(tracker.recorded_vote_count(), 4u);
  EXPECT_TRUE(tracker.get_equivocations().empty());
}

// check_vote_as keys the record by the id passed in, so the second vote is matched against the
// first although its own validator_id differs, and the evidence carries the passed id.
TEST(EquivocationTracker, CheckVoteAsHoldsTheGivenValidatorResponsible) {
  EquivocationTracker tracker;
  // One validator voting under two voter ids.
  EXPECT_FALSE(tracker.check_vote_as("v1", vote_of("v1", 5, 2, "X")));
  const auto evidence = tracker.check_vote_as("v1", vote_of("v1-alias", 5, 2, "Y"));
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->validator_id, "v1");
  EXPECT_EQ(evidence->vote_b.validator_id, "v1-alias");
  // The evidence alone cannot show that the two ids are one validator.
  EXPECT_FALSE(evidence->verify());
  // check_vote keys by the vote's own id: no conflict under "v1-alias".
  EXPECT_FALSE(tracker.check_vote(vote_of("v1-alias", 5, 2, "Z")));
}

// Heights 8 to 11 each hold one vote, and height 9 also gets evidence; cleanup at 10 drops heights
// 8 and 9 and leaves 10 and 11, hence a count of 2.
TEST(EquivocationTracker, CleanupDropsVotesBelowTheHeightAndKeepsEvidenceAndEjections) {
  EquivocationTracker tracker;
  for (std::uint64_t height : {8, 9, 10, 11}) {
    EXPECT_FALSE(tracker.check_vote(vote_of("v1", height, 0, "X")));
  }
  ASSERT_TRUE(tracker.check_vote(vote_of("v1", 9, 0, "Y")));
  tracker.eject_validator("v1");

  tracker.cleanup_old_votes(10);
  EXPECT_EQ(tracker.recorded_vote_count(), 2u);
  EXPECT_EQ(tracker.get_equivocations().size(), 1u);
  EXPECT_TRUE(tracker.is_ejected("v1"));
  // Height 9 is forgotten: a new vote there is a first vote; height 10 is still held.
  EXPECT_FALSE(tracker.check_vote(vote_of("v1", 9, 0, "Z")));
  EXPECT_TRUE(tracker.check_vote(vote_of("v1", 10, 0, "Z")));
  // A vote recorded below an earlier cleanup's height goes with the next cleanup.
  EXPECT_EQ(tracker.recorded_vote_count(), 3u);
  // The vote just recorded at height 9 lies below 10 again and goes, while 10 and 11 stay.
  tracker.cleanup_old_votes(10);
  EXPECT_EQ(tracker.recorded_vote_count(), 2u);
  // With height 9 empty once more, Y is a first vote; the later cleanup at 12 takes it along with
  // 10 and 11, leaving nothing.
  EXPECT_FALSE(tracker.check_vote(vote_of("v1", 9, 0, "Y")));
  tracker.cleanup_old_votes(12);
  EXPECT_EQ(tracker.recorded_vote_count(), 0u);
}

// Ejecting twice is harmless, and lookup is by exact id: "v" is not ejected although it is a
// prefix of "v1".
TEST(EquivocationTracker, EjectionsAreRecordedById) {
  EquivocationTracker tracker;
  EXPECT_FALSE(tracker.is_ejected("v1"));
  tracker.eject_validator("v1");
  tracker.eject_validator("v1");
  EXPECT_TRUE(tracker.is_ejected("v1"));
  EXPECT_FALSE(tracker.is_ejected("v2"));
  EXPECT_FALSE(tracker.is_ejected("v"));
}

// Each case wraps two votes as evidence for "v1" at height 5 and view 2; only the first pair, one
// voter at one height and view for two different blocks, passes, and only the bad-signature cases
// log a line.
TEST(EquivocationEvidence, VerifyNeedsTwoValidVotesOfOneVoterForTwoBlocks) {
  const CommitVote x = vote_of("v1", 5, 2, "X");
  const CommitVote y = vote_of("v1", 5, 2, "Y");
  auto evidence_of = [](CommitVote a, CommitVote b) {
    return EquivocationEvidence{"v1", std::move(a), std::move(b), 5, 2, {}};
  };
  CommitVote bad_x = x;
  // Flipping one bit of a signature byte leaves the vote's fields unchanged, so only the signature
  // check can fail.
  bad_x.signature[1] ^= 1;
  CommitVote bad_y = y;
  bad_y.signature[1] ^= 1;
  struct Case {
    const char* name;
    EquivocationEvidence evidence;
    bool valid;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"two blocks", evidence_of(x, y), true, {}},
      {"one block twice", evidence_of(x, x), false, {}},
      {"two validators", evidence_of(x, vote_of("v2", 5, 2, "Y")), false, {}},
      {"two heights", evidence_of(x, vote_of("v1", 6, 2, "Y")), false, {}},
      {"two views", evidence_of(x, vote_of("v1", 5, 3, "Y")), false, {}},
      {"first signature fails",
       evidence_of(bad_x, y),
       false,
       {"WARN Invalid signature in vote from v1 for height 5 view 2"}},
      {"second signature fails",
       evidence_of(x, bad_y),
       false,
       {"WARN Invalid signature in vote from v1 for height 5 view 2"}},
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps one case's log lines out of the next case's comparison.
    platform::log::CapturedLog log;
    EXPECT_EQ(c.evidence.verify(), c.valid) << c.name;
    EXPECT_EQ(leveled_lines(log), c.lines) << c.name;
  }
  // Hashes of different lengths differ.
  std::vector<std::uint8_t> shorter = x.block_hash;
  // The shorter hash is X's hash without its last byte, signed anew with v1's key, so only the
  // hash differs and verify treats it as a second block.
  shorter.pop_back();
  EXPECT_TRUE(evidence_of(x, CommitVote::new_signed(x.chain_id, 5, 2, shorter, "v1",
                                                    consensus_test::key_for("v1")))
                  .verify());
}

// Removing the last byte fails at the evidence level, while cutting to 20 bytes fails inside the
// first vote, so the error names the innermost struct being read.
TEST(EquivocationEvidence, BinaryFormRoundTrips) {
  EquivocationTracker tracker;
  tracker.check_vote(vote_of("v1", 5, 2, "X"));
  const auto evidence = *tracker.check_vote(vote_of("v1", 5, 2, "Y"));
  const auto bytes = evidence.encode();
  const auto back = EquivocationEvidence::decode(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, evidence);
  EXPECT_TRUE(back->verify());
  const auto cut = EquivocationEvidence::decode(platform::ByteView(bytes).first(bytes.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message.starts_with("struct EquivocationEvidence: "))
      << cut.error().message;
  const auto in_vote = EquivocationEvidence::decode(platform::ByteView(bytes).first(20));
  ASSERT_FALSE(in_vote);
  EXPECT_TRUE(in_vote.error().message.starts_with("struct CommitVote: "))
      << in_vote.error().message;
}

// Two first votes of one validator for X and Y arriving at once: whichever is recorded, the
// other is set against it, so every round yields evidence exactly once.
TEST(EquivocationTracker, RacingFirstVotesAreSetAgainstEachOther) {
  // Each round is a new height for v1 with one X and one Y vote, so every round starts with no
  // recorded vote.
  constexpr std::uint64_t kRounds = 2000;
  std::vector<CommitVote> xs, ys;
  const auto key = consensus_test::key_for("v1");
  for (std::uint64_t round = 0; round < kRounds; ++round) {
    xs.push_back(CommitVote::new_signed({1}, round, 0, hash_of("X"), "v1", key));
    ys.push_back(CommitVote::new_signed({1}, round, 0, hash_of("Y"), "v1", key));
  }
  EquivocationTracker tracker;
  // Both threads meet at the barrier before each round, so the X and Y votes for that round reach
  // the tracker at about the same moment.
  std::barrier start(2);
  auto voter = [&](const std::vector<CommitVote>& votes, std::vector<int>& found) {
    for (std::uint64_t round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      // Each thread writes only its own found vector, so the results need no locking.
      if (tracker.check_vote(votes[round])) found[round] = 1;
    }
  };
  std::vector<int> found_x(kRounds, 0), found_y(kRounds, 0);
  std::thread a(voter, std::cref(xs), std::ref(found_x));
  std::thread b(voter, std::cref(ys), std::ref(found_y));
  a.join();
  b.join();
  for (std::uint64_t round = 0; round < kRounds; ++round) {
    // One thread's vote was recorded first and the other's became evidence, never both or neither.
    ASSERT_EQ(found_x[round] + found_y[round], 1) << "round " << round;
  }
  // Only the winning vote of each round is recorded, so the count equals the number of rounds.
  EXPECT_EQ(tracker.recorded_vote_count(), kRounds);
  // All evidence concerns v1 and each new piece replaces the last, so one is left.
  EXPECT_EQ(tracker.get_equivocations().size(), 1u);
}

}  // namespace
}  // namespace networking::consensus
