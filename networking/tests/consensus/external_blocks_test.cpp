// Blocks from other validators, over an engine among val-a, val-b and val-c: the leader of
// (height, view) is entry (height + view) mod 3 of that list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine_fixture.hpp"
#include "networking/consensus/external_blocks.hpp"
#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"
#include "spin_barrier.hpp"
#include "test_support/captured_log.hpp"

namespace networking::consensus_test {
namespace {

using consensus::BlockApplyResult;
using consensus::hex8;
using Result = BlockApplyResult;

// Build the expected results for a block held while awaiting votes and for a refused block, so the
// tests can compare whole results.
Result pending(std::uint64_t votes, std::uint64_t needed) {
  return {Result::PendingVotes{votes, needed}};
}
Result rejected(std::string reason) { return {Result::Rejected{std::move(reason)}}; }

// At height 0 nothing is finalized, so the block is refused silently, with only rejected_inputs
// counted.
TEST(ApplyExternalBlock, CommittedHeightsAreNotTakenAgain) {
  EngineFixture f;
  {
    platform::log::CapturedLog log("networking::consensus=debug");
    // Nothing finalized at height 0: no line at all, only the counter.
    EXPECT_EQ(f.engine->apply_external_block(make_block(0, 0, zero_hash()), "val-b"),
              (Result{Result::AlreadyCommitted{0}}));
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(f.engine->get_conflict_metrics().rejected_inputs, 1u);
  }

  const auto chain = chain_of(2);
  f.catch_up(chain);
  platform::log::CapturedLog later("networking::consensus=debug");
  EXPECT_EQ(f.engine->apply_external_block(chain[1], "val-b"),
            (Result{Result::AlreadyCommitted{2}}));
  // The "fork" tag gives a different hash at the committed height 2, which is logged as a
  // conflict; the same-hash copy above is only a debug line, but both count as rejected inputs.
  EXPECT_EQ(f.engine->apply_external_block(make_block(2, 0, hash_bytes(chain[0]), "fork"), "val-b"),
            (Result{Result::AlreadyCommitted{2}}));
  EXPECT_EQ(leveled_lines(later),
            (std::vector<std::string>{
                "DEBUG Block at height 2 already committed (same hash)",
                "WARN CONFLICT: Received different block at already-committed height 2",
            }));
  const auto counts = f.engine->get_conflict_metrics();
  EXPECT_EQ(counts.rejected_inputs, 3u);
  EXPECT_EQ(counts.conflicts_detected, 1u);
}

TEST(ApplyExternalBlock, ARetryForgetsBufferedBlocksTheChainHasPassed) {
  EngineFixture f;
  const auto chain = chain_of(7);
  f.catch_up({chain.begin(), chain.begin() + 5});
  // Height 7 is two above the committed 5, so it is buffered; Buffered carries the block's height
  // and the current one.
  EXPECT_EQ(f.engine->apply_external_block(chain[6], "val-b"), (Result{Result::Buffered{7, 5}}));
  // The chain moves past height 7 without replaying it (here a snapshot at height 8).
  f.engine->restore_from_snapshot_state(8, 0, std::vector<std::uint8_t>(32, 1));
  ASSERT_EQ(f.engine->get_buffered_blocks_count(), 1u);
  // The retry finds the buffered block at or below the new height and discards it instead of
  // applying it or holding it for votes.
  f.engine->try_apply_buffered_blocks();
  EXPECT_EQ(f.engine->get_buffered_blocks_count(), 0u);
  EXPECT_EQ(f.engine->get_pending_blocks_count(), 0u);
}

TEST(ApplyExternalBlock, FutureBlocksWaitAndAreRetriedAfterTheHeightBelow) {
  EngineFixture f;
  const auto chain = chain_of(7);
  f.catch_up({chain.begin(), chain.begin() + 5});
  platform::log::CapturedLog log("networking::consensus=debug");

  // Two copies of one block: both are kept.
  EXPECT_EQ(f.engine->apply_external_block(chain[6], "val-b"), (Result{Result::Buffered{7, 5}}));
  EXPECT_EQ(f.engine->apply_external_block(chain[6], "val-b"), (Result{Result::Buffered{7, 5}}));
  EXPECT_EQ(f.engine->get_buffered_blocks_count(), 2u);
  EXPECT_EQ(f.engine->get_conflict_metrics().blocks_buffered, 2u);

  f.catch_up({chain[5]});
  EXPECT_EQ(f.engine->get_buffered_blocks_count(), 2u);  // height 7 is above the applied 6
  // Buffered blocks move only when try_apply_buffered_blocks runs: both copies are tried, but they
  // become a single pending entry.
  f.engine->try_apply_buffered_blocks();
  EXPECT_EQ(f.engine->get_buffered_blocks_count(), 0u);
  EXPECT_EQ(f.engine->get_pending_blocks_count(), 1u);
  const auto entry = f.engine->get_pending_block(7, chain[6].hash());
  ASSERT_TRUE(entry);
  // The proposer it arrived with is kept: the leader's block draws this validator's vote once,
  // though it was a height ahead when it came.
  EXPECT_EQ(entry->proposer, "val-b");
  EXPECT_EQ(f.queued_votes().size(), 1u);

  const auto lines = leveled_lines(log);
  // The last six lines are the two retries, one per buffered copy: the first votes, and the second
  // finds the vote already cast.
  const std::vector<std::string> retry(lines.end() - 6, lines.end());
  EXPECT_EQ(retry, (std::vector<std::string>{
                       "INFO Trying buffered block at height 7 (current=6)",
                       "INFO VOTING on external block: height=7 view=0 from=val-b hash=" +
                           consensus::hex8(chain[6].hash()),
                       "DEBUG Buffered block now pending votes",
                       "INFO Trying buffered block at height 7 (current=6)",
                       "DEBUG Already voted for this block at height=7 view=0",
                       "DEBUG Buffered block now pending votes",
                   }));
  EXPECT_EQ(lines[0], "INFO Buffering block at height 7 (current=5), need catch-up");
}

TEST(ApplyExternalBlock, TheNextBlockMustChainOntoTheLastCommittedOne) {
  EngineFixture f;
  // Restoring height 5 with no block held leaves the zero hash as the expected prev_hash for
  // height 6.
  f.engine->restore_from_persisted_state(5, 0, std::nullopt);  // nothing held at 5
  const Block parent = make_block(5, 0, zero_hash());
  platform::log::CapturedLog log("networking::consensus=error");

  const Block on_parent = make_block(6, 0, hash_bytes(parent));
  // A Conflict carries the expected prev_hash, the one received and the height; the block is not
  // held.
  EXPECT_EQ(f.engine->apply_external_block(on_parent, "val-a"),
            (Result{Result::Conflict{zero_hash(), hash_bytes(parent), 6}}));
  const Block short_prev = make_block(6, 0, {0xAB, 0xCD});
  EXPECT_EQ(f.engine->apply_external_block(short_prev, "val-a"),
            (Result{Result::Conflict{zero_hash(), {0xAB, 0xCD}, 6}}));
  // Hashes are logged as hex of at most eight bytes, so the two-byte prev_hash prints as "abcd".
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "CONFLICT: Block at height 6 has wrong prev_hash! expected=0000000000000000 got=" +
                    hex8_of(parent),
                "CONFLICT: Block at height 6 has wrong prev_hash! expected=0000000000000000 "
                "got=abcd",
            }));
  EXPECT_EQ(f.engine->get_conflict_metrics().conflicts_detected, 2u);
  EXPECT_EQ(f.engine->get_pending_blocks_count(), 0u);

  // Chained onto the zero hash, the block is accepted and waits for votes.
  EXPECT_EQ(f.engine->apply_external_block(make_block(6, 0, zero_hash()), "val-a"), pending(0, 2));
}

TEST(ApplyExternalBlock, ViewsComeOnlyFromTheLeaderOfThatView) {
  EngineFixture f;
  platform::log::CapturedLog log("networking::consensus=info");
  const auto logged = [&](const std::string& line) {
    const auto messages = log.messages();
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  };
  // Leader of (1, 4) is val-c: the view moves to 4.
  f.clock.advance(std::chrono::seconds(7));
  // (1 + 4) mod 3 = 2 picks val-c, so its block both moves the view and counts as progress.
  EXPECT_EQ(f.engine->apply_external_block(make_block(1, 4, zero_hash(), "a"), "val-c"),
            pending(0, 2));
  EXPECT_EQ(f.engine->get_current_view(), 4u);
  EXPECT_EQ(f.engine->get_last_progress(), f.clock.now());
  EXPECT_TRUE(
      logged("VIEW-JUMP: Adopting view 4 from block proposal at height 1 (was view 0) from val-c"));

  // View 3 is below the adopted view 4, so the block is refused as stale before any leader check.
  EXPECT_EQ(f.engine->apply_external_block(make_block(1, 3, zero_hash(), "b"), "val-b"),
            rejected("Stale view: block view 3 < current view 4"));
  EXPECT_TRUE(logged("REJECTING block height=1 view=3 (our view=4) - STALE VIEW from val-b"));

  // View 5 from val-c, whose turn it is not (the leader of (1, 5) is val-a): the view stays;
  // the block waits for votes, without this validator's vote.
  f.clock.advance(std::chrono::seconds(1));
  // (1 + 5) mod 3 = 0 picks val-a, so val-c's block at view 5 is held as a candidate without
  // moving the view, counting as progress or drawing a vote.
  const Block not_leaders = make_block(1, 5, zero_hash(), "c");
  EXPECT_EQ(f.engine->apply_external_block(not_leaders, "val-c"), pending(0, 2));
  EXPECT_EQ(f.engine->get_current_view(), 4u);
  EXPECT_NE(f.engine->get_last_progress(), f.clock.now());
  EXPECT_TRUE(f.engine->get_pending_block(1, not_leaders.hash()));
  EXPECT_FALSE(f.engine->get_own_vote(1, 5));
  EXPECT_TRUE(
      logged("NOT VOTING for block at height 1 from val-c - expected leader "
             "Some(\"val-a\") for view 5 (our_view=4)"));
  // The view-4 block is still held at height 1, so the view-5 block is logged as a competing
  // candidate.
  EXPECT_TRUE(logged("Multiple candidates at height 1: new=" + hex8_of(not_leaders) +
                     " existing=[\"" + hex8_of(make_block(1, 4, zero_hash(), "a")) + "\"]"));
  // The one vote went to val-c's block in view 4.
  EXPECT_EQ(f.queued_votes().size(), 1u);
  EXPECT_EQ(f.engine->get_own_vote(1, 4), make_block(1, 4, zero_hash(), "a").hash());
}

// Even the leader of the block's view moves this validator only as far as a view-change
// request could: views further ahead are refused, the top of the range among them, which
// would leave no view to change to. The leader of (1, view) is kValidatorIds[(1 + view) % 3].
TEST(ApplyExternalBlock, AViewIsTakenOnlyWithinTheViewChangeRange) {
  using consensus::kMaxViewChangeAhead;
  struct Case {
    std::uint64_t start;  // the view a leader's block moved the engine to first
    std::uint64_t view;
    bool taken;
  };
  // The accepted range is current view plus kMaxViewChangeAhead inclusive: from view 1, 1 +
  // kMaxViewChangeAhead is taken and 2 + kMaxViewChangeAhead refused, and a view near the top of
  // the integer range is refused too.
  const std::vector<Case> cases = {
      {0, kMaxViewChangeAhead - 1, true},
      {0, kMaxViewChangeAhead + 1, false},
      {1, 1 + kMaxViewChangeAhead, true},
      {1, 2 + kMaxViewChangeAhead, false},
      {1024, 1024 + kMaxViewChangeAhead, true},
      {0, UINT64_MAX - 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    EngineFixture f;
    const auto leader_of = [](std::uint64_t view) { return kValidatorIds[(1 + view) % 3]; };
    // For a nonzero start, a leader's block at that view first moves the engine there, so the
    // checked view is measured against that start.
    if (c.start != 0) {
      ASSERT_EQ(f.engine->apply_external_block(make_block(1, c.start, zero_hash(), "start"),
                                               leader_of(c.start)),
                pending(0, 2));
      ASSERT_EQ(f.engine->get_current_view(), c.start);
    }
    const std::string proposer = leader_of(c.view);
    // The cases are chosen so the proposer is never this validator, val-a.
    ASSERT_NE(proposer, "val-a");  // a leader other than this validator
    const Block block = make_block(1, c.view, zero_hash());
    const Result result = f.engine->apply_external_block(block, proposer);
    if (c.taken) {
      EXPECT_EQ(result, pending(0, 2));
      EXPECT_EQ(f.engine->get_current_view(), c.view);
      EXPECT_EQ(f.engine->get_own_vote(1, c.view), block.hash());
    } else {
      // The refusal message quotes the view the engine held, which is the case's start.
      EXPECT_EQ(result, rejected(fmt::format("Block view {} too far ahead of current view {}",
                                             c.view, c.start)));
      EXPECT_EQ(f.engine->get_current_view(), c.start);
      EXPECT_FALSE(f.engine->get_pending_block(1, block.hash()));
      EXPECT_FALSE(f.engine->get_own_vote(1, c.view));
    }
  }
}

TEST(ApplyExternalBlock, TheLeadersJumpCarriesTheOwnVoteIntoTheNewView) {
  EngineFixture f;
  f.engine->set_chain_id(bytes_of("chain"));
  // The subscription is made before the block arrives, so the vote broadcast while it is applied
  // can be received.
  auto broadcast = f.engine->subscribe_votes();
  // Leader of (1, 6) is val-b; this validator is val-a.
  const Block block = make_block(1, 6, zero_hash());
  // (1 + 6) mod 3 = 1 picks val-b, so the block moves the view to 6 and draws this validator's
  // vote.
  EXPECT_EQ(f.engine->apply_external_block(block, "val-b"), pending(0, 2));
  EXPECT_EQ(f.engine->get_current_view(), 6u);
  EXPECT_EQ(f.engine->get_own_vote(1, 6), block.hash());

  const auto queued = f.queued_votes();
  ASSERT_EQ(queued.size(), 1u);
  const consensus::CommitVote& vote = queued[0];
  EXPECT_EQ(vote.view, 6u);  // the view current_view now holds, as the commit's certificate will
  EXPECT_EQ(vote.height, 1u);
  EXPECT_EQ(vote.block_hash, hash_bytes(block));
  EXPECT_EQ(vote.chain_id, bytes_of("chain"));
  EXPECT_EQ(vote.validator_id, "val-a");
  EXPECT_EQ(vote.public_key, key_for("val-a").verifying_key());
  // The vote carries the chain id set above and val-a's key and is signed, so its signature
  // verifies.
  EXPECT_TRUE(vote.verify_signature());
  auto sent = broadcast.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, vote);
}

TEST(ApplyExternalBlock, OneVotePerHeightAndView) {
  EngineFixture f;
  platform::log::CapturedLog log("networking::consensus=debug");
  // Leader of (1, 0) is val-b.
  const Block first = make_block(1, 0, zero_hash(), "first");
  const Block second = make_block(1, 0, zero_hash(), "second");
  // The repeat of the first block is answered pending without a second vote.
  EXPECT_EQ(f.engine->apply_external_block(first, "val-b"), pending(0, 2));
  EXPECT_EQ(f.engine->apply_external_block(first, "val-b"), pending(0, 2));
  // The leader's second block at the same height and view is held as a competing candidate, but no
  // vote is cast for it, since one was already given at (1, 0).
  EXPECT_EQ(f.engine->apply_external_block(second, "val-b"), pending(0, 2));

  EXPECT_EQ(f.queued_votes().size(), 1u);
  EXPECT_EQ(f.engine->get_own_vote(1, 0), first.hash());
  EXPECT_EQ(f.engine->get_pending_blocks_count(), 2u);
  EXPECT_EQ(f.engine->get_conflict_metrics().competing_candidates, 1u);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "VOTING on external block: height=1 view=0 from=val-b hash=" + hex8_of(first),
                "Already voted for this block at height=1 view=0",
                "Multiple candidates at height 1: new=" + hex8_of(second) + " existing=[\"" +
                    hex8_of(first) + "\"]",
                "PREVENTED EQUIVOCATION on external block: Already voted for different block at "
                "height=1 view=0 (existing=" +
                    hex8_of(first) + " new=" + hex8_of(second) + ")",
            }));
}

TEST(ApplyExternalBlock, WithoutLeaderOrKeyNoVote) {
  {
    // With val-b as the only validator listed, no leader is found for view 0: the block is held
    // with zero votes needed and none cast.
    EngineFixture f("val-a", true, {validator_info("val-b", "127.0.0.1:9000")});
    platform::log::CapturedLog log("networking::consensus=info");
    EXPECT_EQ(f.engine->apply_external_block(make_block(1, 0, zero_hash()), "val-b"),
              pending(0, 0));
    EXPECT_EQ(f.engine->get_pending_blocks_count(), 1u);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "NOT VOTING for block at height 1 from val-b - expected leader "
                                  "None for view 0 (our_view=0)",
                              }));
  }
  {
    // Without a signing key the block is still held and awaits votes, but no vote is cast and a
    // warning is logged.
    EngineFixture f("val-a", false);
    platform::log::CapturedLog log("networking::consensus=info");
    EXPECT_EQ(f.engine->apply_external_block(make_block(1, 0, zero_hash()), "val-b"),
              pending(0, 2));
    EXPECT_FALSE(f.engine->get_own_vote(1, 0));
    EXPECT_TRUE(f.queued_votes().empty());
    EXPECT_EQ(leveled_lines(log),
              std::vector<std::string>{"WARN Cannot vote on external block without signing key"});
  }
}

TEST(ApplyExternalBlock, WhatOthersCanMakeTheEngineHoldIsBounded) {
  EngineFixture f;
  std::optional<platform::log::CapturedLog> log(std::in_place, "networking::consensus=warn");
  using consensus::kMaxBufferAhead;
  using consensus::kMaxBufferedBlocks;

  // Heights: up to 1025 above the committed one.
  EXPECT_EQ(f.engine->apply_external_block(make_block(kMaxBufferAhead, 0, zero_hash()), "val-b"),
            (Result{Result::Buffered{kMaxBufferAhead, 0}}));
  EXPECT_EQ(
      f.engine->apply_external_block(make_block(kMaxBufferAhead + 1, 0, zero_hash()), "val-b"),
      rejected("Block height 1026 too far ahead of committed height 0"));

  // Blocks in all, copies included.
  const Block copy = make_block(9, 0, zero_hash());
  // Copies of one block fill the buffer, since each arrival takes a place.
  while (f.engine->get_buffered_blocks_count() < kMaxBufferedBlocks) {
    ASSERT_EQ(f.engine->apply_external_block(copy, "val-b"), (Result{Result::Buffered{9, 0}}));
  }
  // Once the buffer is full, even a block at another height is refused.
  EXPECT_EQ(f.engine->apply_external_block(make_block(2, 0, zero_hash()), "val-b"),
            rejected("Too many buffered blocks"));
  EXPECT_EQ(f.engine->get_buffered_blocks_count(), kMaxBufferedBlocks);

  EXPECT_TRUE(log->messages().empty());  // refusals are INFO lines, not warnings
  // The warn-level capture is closed before an info-level one is opened, so the next line is seen
  // only by the latter.
  log.reset();

  platform::log::CapturedLog info("networking::consensus=info");
  f.engine->apply_external_block(make_block(2, 0, zero_hash(), "again"), "val-b");
  EXPECT_EQ(info.messages(),
            std::vector<std::string>{"REJECTING block height=2 from val-b - Too many buffered "
                                     "blocks"});
}

// Blocks from anyone at the next height are held in a room of their own: however many arrive,
// the leader's block is still taken and voted for. Leaders: (1, 0) val-b, (1, 1) val-c.
TEST(ApplyExternalBlock, BlocksFromAnyoneNeverKeepOutTheLeadersBlock) {
  using consensus::kMaxCandidatesPerHeight;
  using consensus::kMaxOtherCandidatesPerHeight;
  EngineFixture f;
  const auto candidate = [](std::uint64_t view, const std::string& tag) {
    return make_block(1, view, zero_hash(), tag);
  };
  const auto bounded = [&] {
    return f.engine->get_pending_blocks_count() <=
           kMaxCandidatesPerHeight + kMaxOtherCandidatesPerHeight;
  };

  // val-c does not lead (1, 0): its blocks fill only the others' room.
  std::size_t taken = 0;
  // (1 + 0) mod 3 = 1 makes val-b the leader of (1, 0), so val-c's blocks go into the others' room
  // until it is full; the assertion stops a loop that never ends.
  while (f.engine->apply_external_block(candidate(0, "c" + std::to_string(taken)), "val-c") ==
         pending(0, 2)) {
    ASSERT_LE(++taken, kMaxCandidatesPerHeight + 1);
  }
  EXPECT_EQ(taken, kMaxOtherCandidatesPerHeight);
  // c3 is among the blocks already held, so it is answered pending again, while the new c99 is
  // refused.
  EXPECT_EQ(f.engine->apply_external_block(candidate(0, "c3"), "val-c"), pending(0, 2));
  EXPECT_EQ(f.engine->apply_external_block(candidate(0, "c99"), "val-c"),
            rejected("Too many candidates at height 1"));

  const Block leaders = candidate(0, "b0");
  // The others' room is full, yet the leader's block is taken and voted for.
  EXPECT_EQ(f.engine->apply_external_block(leaders, "val-b"), pending(0, 2));
  EXPECT_EQ(f.engine->get_own_vote(1, 0), leaders.hash());
  EXPECT_EQ(f.queued_votes().size(), 1u);

  // The leader of (1, 0) fills the leaders' room with blocks of its own; this validator voted
  // for its first only.
  for (std::size_t i = 1; i < kMaxCandidatesPerHeight; ++i) {
    ASSERT_EQ(f.engine->apply_external_block(candidate(0, "b" + std::to_string(i)), "val-b"),
              pending(0, 2));
  }
  EXPECT_EQ(f.engine->apply_external_block(candidate(0, "b99"), "val-b"),
            rejected("Too many candidates at height 1"));
  EXPECT_TRUE(bounded());

  // After a view change the next leader's block is taken: the old view's blocks hold no room
  // and, both rooms being full, make way.
  const Block next = candidate(1, "next");
  // (1 + 1) mod 3 = 2 makes val-c the leader of (1, 1), so its block moves the view to 1; the
  // blocks of view 0 are dropped to make room, leaving one pending block.
  EXPECT_EQ(f.engine->apply_external_block(next, "val-c"), pending(0, 2));
  EXPECT_EQ(f.engine->get_current_view(), 1u);
  EXPECT_EQ(f.engine->get_own_vote(1, 1), next.hash());
  EXPECT_EQ(f.engine->get_pending_blocks_count(), 1u);
  EXPECT_EQ(f.queued_votes().size(), 1u);
}

TEST(ApplySyncedBlock, AppliesInOrderAndLeavesNothingStaleBehind) {
  EngineFixture f;
  const auto chain = chain_of(12);
  f.catch_up({chain.begin(), chain.begin() + 9});
  EXPECT_EQ(f.engine->get_current_height(), 9u);
  EXPECT_EQ(f.engine->get_finalized_blocks_count(), 9u);

  // Candidates at 10 and blocks buffered at 11 and 12.
  f.engine->apply_external_block(make_block(10, 0, hash_bytes(chain[8]), "rival"), "val-c");
  f.engine->apply_external_block(chain[9], "val-c");
  f.engine->apply_external_block(chain[10], "val-c");
  f.engine->apply_external_block(chain[10], "val-c");
  f.engine->apply_external_block(chain[11], "val-c");
  ASSERT_EQ(f.engine->get_pending_blocks_count(), 2u);
  ASSERT_EQ(f.engine->get_buffered_blocks_count(), 3u);

  // chain[10] is height 11 while 10 is next, so the synced block is refused; synced blocks must
  // come strictly in order.
  const auto refused = f.engine->apply_synced_block_no_vote(chain[10]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Catchup blocks must be applied sequentially: expected height 10, got 11");
  const Block wrong = make_block(10, 0, zero_hash());
  // The right height with a prev_hash other than block 9's hash is refused, and the height stays
  // at 9.
  const auto conflict = f.engine->apply_synced_block_no_vote(wrong);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "Catchup block 10 has wrong prev_hash: expected " +
                                  hex8_of(chain[8]) + " got 0000000000000000");
  EXPECT_EQ(f.engine->get_current_height(), 9u);

  platform::log::CapturedLog log("networking::consensus=info");
  f.clock.advance(std::chrono::seconds(2));
  // The synced block is committed without a vote or quorum certificate, counts as progress and
  // clears all candidates at its height.
  ASSERT_TRUE(f.engine->apply_synced_block_no_vote(chain[9]));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"CATCHUP: Applied historical block height=10 "
                                                     "hash=" +
                                                     hex8_of(chain[9]) + " (no vote)"});
  EXPECT_EQ(f.engine->get_current_height(), 10u);
  EXPECT_EQ(f.engine->get_block(10), chain[9]);
  EXPECT_EQ(f.engine->get_last_progress(), f.clock.now());
  EXPECT_FALSE(f.engine->get_quorum_cert(10));
  // Both candidates at 10 can never commit now; the buffered blocks above stay.
  EXPECT_EQ(f.engine->get_pending_blocks_count(), 0u);
  EXPECT_EQ(f.engine->get_buffered_blocks_count(), 3u);

  // Committing 11 removes both buffered copies at 11, and the retry then moves 12, now next, to
  // pending.
  ASSERT_TRUE(f.engine->apply_synced_block_no_vote(chain[10]));
  EXPECT_EQ(f.engine->get_buffered_blocks_count(), 1u);  // the two at 11 went with it
  f.engine->try_apply_buffered_blocks();                 // 12 is now next
  EXPECT_EQ(f.engine->get_buffered_blocks_count(), 0u);
  EXPECT_TRUE(f.engine->get_pending_block(12, chain[11].hash()));
}

// Two different proposals of the leader at one height and view, delivered at the same moment
// on two threads, draw exactly one signed vote. Each round is a new height in a new view, and
// catch-up then moves past it. A lost race shows only now and then: many rounds.
TEST(ApplyExternalBlock, ConcurrentProposalsDrawOneVote) {
  EngineFixture f;
  auto broadcast = f.engine->subscribe_votes();
  constexpr std::uint64_t kRounds = 2000;
  // Two waits per round: the first releases both proposals together, and the second keeps the main
  // thread from reading votes or moving the chain until both applies have returned.
  test_support::SpinBarrier start(2);
  std::vector<std::uint8_t> prev = zero_hash();
  std::vector<std::uint64_t> broadcast_per_round;
  std::vector<std::uint64_t> queued_per_round;

  // The second proposal of each round, applied by the other thread.
  consensus::SharedBlock theirs;
  // theirs and leader are written by the main thread before the first wait and read by the other
  // thread only after it, so the barrier orders the access.
  std::string leader;
  std::thread other([&] {
    for (std::uint64_t round = 0; round < kRounds; ++round) {
      start.wait();
      f.engine->apply_external_block(theirs, leader);
      start.wait();
    }
  });
  for (std::uint64_t round = 0; round < kRounds; ++round) {
    const std::uint64_t height = round + 1;
    const std::uint64_t view = round;
    // With height round + 1 and view round, the leader is entry (2 * round + 1) mod 3, so the
    // leader changes from round to round.
    leader = kValidatorIds[(height + view) % 3];
    const auto ours = consensus::SharedBlock::make(make_block(height, view, prev, "ours"));
    theirs = consensus::SharedBlock::make(make_block(height, view, prev, "theirs"));
    start.wait();
    f.engine->apply_external_block(ours, leader);
    start.wait();

    std::uint64_t sent = 0;
    while (auto vote = broadcast.try_recv()) {
      EXPECT_EQ(vote->height, height);
      EXPECT_EQ(vote->view, view);
      EXPECT_TRUE(vote->block_hash == hash_bytes(*ours) || vote->block_hash == hash_bytes(*theirs));
      ++sent;
    }
    broadcast_per_round.push_back(sent);
    queued_per_round.push_back(f.queued_votes().size());
    // A third block at this height is committed by sync, which clears both proposals and makes the
    // next round's height the next one to apply.
    const Block next = make_block(height, view, prev);
    EXPECT_TRUE(f.engine->apply_synced_block_no_vote(next));
    prev = hash_bytes(next);
  }
  other.join();
  EXPECT_EQ(broadcast_per_round, std::vector<std::uint64_t>(kRounds, 1));
  EXPECT_EQ(queued_per_round, std::vector<std::uint64_t>(kRounds, 1));
  // Every round's candidates were cleared by the synced commit, so none are left.
  EXPECT_EQ(f.engine->get_pending_blocks_count(), 0u);
}

TEST(ExternalBlockRules, ABlocksViewAgainstOurs) {
  using consensus::BlockViewCheck;
  struct Case {
    std::uint64_t block_view;
    std::uint64_t current;
    BlockViewCheck check;
  };
  // A view below ours is stale, one from ours up to ours plus kMaxViewChangeAhead inclusive is
  // acceptable, and anything above is too far ahead, including the largest value against view 0.
  for (const Case& c : std::vector<Case>{
           {3, 4, BlockViewCheck::Stale},
           {4, 4, BlockViewCheck::Acceptable},
           {6, 4, BlockViewCheck::Acceptable},
           {4 + consensus::kMaxViewChangeAhead, 4, BlockViewCheck::Acceptable},
           {5 + consensus::kMaxViewChangeAhead, 4, BlockViewCheck::TooFarAhead},
           {std::numeric_limits<std::uint64_t>::max(), 0, BlockViewCheck::TooFarAhead},
       }) {
    EXPECT_EQ(consensus::check_block_view(c.block_view, c.current), c.check)
        << c.block_view << " at " << c.current;
  }
}

TEST(ExternalBlockRules, TheLeadersRoomAndTheOthersAreKeptApart) {
  using consensus::CandidateRoom;
  using consensus::kMaxCandidatesPerHeight;
  using consensus::kMaxOtherCandidatesPerHeight;
  constexpr std::size_t kBoth = kMaxCandidatesPerHeight + kMaxOtherCandidatesPerHeight;
  struct Case {
    const char* what;
    consensus::CandidateCounts counts;
    bool from_leader;
    CandidateRoom room;
  };
  // In these cases the first two counts are checked against the leaders' and the others' limits by
  // sender; when the third count reaches both limits combined while the room itself still has
  // space, the block is taken and stale blocks are dropped.
  for (const Case& c : std::vector<Case>{
           {"an empty height", {0, 0, 0}, true, CandidateRoom::Take},
           {"others full, from the leader", {0, kMaxOtherCandidatesPerHeight, 16}, true,
            CandidateRoom::Take},
           {"others full, from another", {0, kMaxOtherCandidatesPerHeight, 16}, false,
            CandidateRoom::Full},
           {"leaders full, from another", {kMaxCandidatesPerHeight, 0, 64}, false,
            CandidateRoom::Take},
           {"leaders full, from the leader", {kMaxCandidatesPerHeight, 0, 64}, true,
            CandidateRoom::Full},
           // Blocks of older views fill the memory of both rooms: they give way.
           {"stale blocks everywhere", {1, 1, kBoth}, true, CandidateRoom::TakeDroppingStale},
           {"stale blocks, another", {1, 1, kBoth + 5}, false, CandidateRoom::TakeDroppingStale},
       }) {
    EXPECT_EQ(consensus::candidate_room(c.counts, c.from_leader), c.room) << c.what;
  }
}

}  // namespace
}  // namespace networking::consensus_test
