// What waits for the engine's next proposal: the releases, and the credit updates and session
// records a block takes within its payload budget.
#include "networking/consensus/proposal_queues.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/binary_record.hpp"
#include "platform/log.hpp"
#include "spin_barrier.hpp"
#include "test_support/captured_log.hpp"

namespace networking::consensus_test {
namespace {

// The manifest digest is one repeated byte, so the log line below can be predicted as a repeated
// hex pair.
ReleaseUpdate release(std::string version, std::uint8_t manifest, std::string proposer = "p") {
  ReleaseUpdate update;
  update.version = std::move(version);
  update.manifest_sha256.fill(manifest);
  update.proposer = std::move(proposer);
  return update;
}

TEST(ReleaseQueue, OneEntryPerVersionUntilCleared) {
  EngineFixture f;
  platform::log::CapturedLog log("networking::consensus=info");
  f.engine->queue_release_update(release("1.2.0", 0xAB, "val-b"));
  // Same version with another manifest: it is skipped, so the first proposer's manifest stays
  // queued.
  f.engine->queue_release_update(release("1.2.0", 0xCD, "val-c"));  // another manifest
  f.engine->queue_release_update(release("1.3.0", 0x01, "val-c"));
  EXPECT_EQ(f.engine->pending_release_count(), 2u);
  f.engine->clear_applied_release("1.2.0");
  EXPECT_EQ(f.engine->pending_release_count(), 1u);
  // Clearing a version that is no longer queued changes nothing and, per the log below, writes no
  // second message.
  f.engine->clear_applied_release("1.2.0");
  EXPECT_EQ(f.engine->pending_release_count(), 1u);
  // The manifest is logged as its first eight bytes in hex: 0xAB gives sixteen characters
  // "ab...ab".
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "RELEASE QUEUED: v1.2.0 manifest_sha256=abababababababab "
                                "proposer=val-b",
                                "RELEASE ALREADY QUEUED: v1.2.0 (skipping duplicate)",
                                "RELEASE QUEUED: v1.3.0 manifest_sha256=0101010101010101 "
                                "proposer=val-c",
                                "RELEASE CLEARED: v1.2.0 removed from re-proposal queue",
                            }));
}

// Two callers queueing one version at the same moment queue it once. A lost race shows only now
// and then: many rounds, each with a version of its own.
TEST(ReleaseQueue, ConcurrentCallersQueueAVersionOnce) {
  EngineFixture f;
  constexpr int kRounds = 2000;
  // The barrier lets both threads go at once in each round, so they queue the same version
  // together. Every round uses a new version, so one lost race shows up as one entry more than
  // kRounds.
  test_support::SpinBarrier start(2);
  const auto queue_all = [&](std::uint8_t manifest) {
    for (int round = 0; round < kRounds; ++round) {
      start.wait();
      f.engine->queue_release_update(release("1.0." + std::to_string(round), manifest));
    }
  };
  std::thread other(queue_all, 1);
  queue_all(2);
  other.join();
  EXPECT_EQ(f.engine->pending_release_count(), static_cast<std::size_t>(kRounds));
}

// A credit update whose encoding takes `bytes` bytes.
CreditUpdate credit_of_size(std::size_t bytes, char fill) {
  CreditUpdate update{"", 1, {}};
  // The encoding of an empty account is measured first, and the account is then padded to make the
  // total exactly `bytes`. So `bytes` must be at least that overhead.
  const std::size_t overhead = platform::encoded_record_size(update);
  update.account.assign(bytes - overhead, fill);
  EXPECT_EQ(platform::encoded_record_size(update), bytes);
  return update;
}

TEST(ProposalPayload, WhatABlockTakesWithinItsBudget) {
  using consensus::kMaxPayloadBytes;
  using consensus::kMaxPayloadPerBlock;
  // Lets a case build a credit that leaves one byte less room than a single session record needs.
  const std::size_t session_size = platform::encoded_record_size(SessionRecord{});
  struct Case {
    const char* what;
    std::vector<std::size_t> credits;  // encoded sizes, in queueing order
    std::size_t sessions;
    std::size_t taken_credits;
    std::size_t taken_sessions;
    // What stays queued for the next block.
    std::size_t left_credits;
    std::size_t left_sessions;
    std::size_t dropped;
  };
  // Worked case "the value past the budget waits": half the budget is taken. Half plus one would
  // go over by one byte, so taking stops there, and both it and the 100-byte credit after it stay
  // queued (left_credits 2). "Credits first": a credit of budget - session_size + 1 leaves
  // session_size - 1 bytes, so both sessions wait.
  const std::vector<Case> cases = {
      {"everything fits", {100, 200, 300}, 2, 3, 2, 0, 0, 0},
      {"a value no block can carry is dropped", {100, kMaxPayloadBytes + 1, 100}, 1, 2, 1, 0, 0,
       1},
      {"exactly the budget", {kMaxPayloadBytes}, 0, 1, 0, 0, 0, 0},
      {"the value past the budget waits", {kMaxPayloadBytes / 2, kMaxPayloadBytes / 2 + 1, 100},
       0, 1, 0, 2, 0, 0},
      {"credits first, the sessions wait for room", {kMaxPayloadBytes - session_size + 1}, 2, 1,
       0, 0, 2, 0},
      {"at most so many", std::vector<std::size_t>(kMaxPayloadPerBlock + 5, 40), 0,
       kMaxPayloadPerBlock, 0, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    consensus::ProposalQueues queues;
    for (std::size_t size : c.credits) queues.queue_credit_update(credit_of_size(size, 'a'));
    for (std::size_t i = 0; i < c.sessions; ++i) queues.queue_session_record(SessionRecord{});
    // Error-level capture around take_payload only, so each credit too large for any block counts
    // as exactly one message.
    platform::log::CapturedLog log("networking::consensus=error");
    const consensus::ProposalPayload payload = queues.take_payload();
    EXPECT_EQ(payload.credit_updates.size(), c.taken_credits);
    EXPECT_EQ(payload.session_records.size(), c.taken_sessions);
    EXPECT_EQ(log.messages().size(), c.dropped);
    EXPECT_EQ(queues.pending_updates_count(), c.left_credits);
    // A second take shows what stayed queued. In every case the leftovers fit in one block, so
    // they all come out here.
    const consensus::ProposalPayload next = queues.take_payload();
    EXPECT_EQ(next.credit_updates.size(), c.left_credits);
    EXPECT_EQ(next.session_records.size(), c.left_sessions);
  }
}

TEST(ProposalPayload, ALostProposalsPayloadIsQueuedAgainAndAKeptOneIsNot) {
  const platform::Sha256Digest ours = platform::sha256(platform::byte_view("ours"));
  const platform::Sha256Digest theirs = platform::sha256(platform::byte_view("theirs"));
  struct Case {
    const char* what;
    std::uint64_t committed;
    platform::Sha256Digest finalized;
    bool settled;
    std::size_t queued_again;
  };
  for (const Case& c : std::vector<Case>{
           {"its height not reached", 4, theirs, false, 0},
           {"committed as proposed", 5, ours, true, 0},
           {"another block took the height", 5, theirs, true, 1},
           {"the chain moved on past it", 9, theirs, true, 1},
       }) {
    SCOPED_TRACE(c.what);
    consensus::ProposalQueues queues;
    // One proposal at height 5 with hash `ours`, carrying a single credit update. That update is
    // the one payload item that can be queued again.
    consensus::Proposal proposal{5, ours, {{CreditUpdate{"acct", 3, {}}}, {}}};
    EXPECT_TRUE(queues.record_proposal(std::move(proposal)));
    const std::atomic<std::uint64_t> committed{c.committed};
    // settle compares the finalized hash at the proposal's height with the proposal's own hash.
    // Committed 4 leaves it pending. At 5 with `ours` it was kept. At 5 or later with `theirs`,
    // its credit goes back in the queue.
    queues.settle(committed, [&](std::uint64_t) { return c.finalized; });
    EXPECT_EQ(queues.pending_updates_count(), c.queued_again);
    // A settled proposal is forgotten: the same block may be recorded again.
    consensus::Proposal again{5, ours, {}};
    // Recording the same block fails while the earlier proposal is still pending. It succeeds only
    // once settle has forgotten that proposal.
    EXPECT_EQ(queues.record_proposal(std::move(again)), c.settled);
  }
}

}  // namespace
}  // namespace networking::consensus_test
