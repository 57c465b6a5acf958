/*
 * Checks that a ConsensusEngine keeps the ledger it was built with, and that drain_messages hands
 * back everything queued, front first, and leaves the queue empty.
 */
#include "networking/consensus/consensus_engine.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace networking::consensus {
namespace {

// Adds nothing to CreditLedger; the test only needs an instance to hand to the engine and compare.
class NoLedger : public CreditLedger {};

TEST(ConsensusEngine, DrainGivesTheQueueFrontFirstAndEmptiesIt) {
  const auto ledger = std::make_shared<NoLedger>();
  ConsensusEngine engine(ledger);
  EXPECT_EQ(engine.credit_ledger, ledger);
  EXPECT_TRUE(engine.drain_messages().empty());

  {
    // The lock is released at the closing brace, before drain_messages runs.
    std::unique_lock lock(engine.message_queue->mutex);
    engine.message_queue->messages.push_back({{ValidatorMessageType::BlockVote{}}});
    engine.message_queue->messages.push_back({{ValidatorMessageType::SessionProposal{}}});
    // Pushed to the front, ahead of the two earlier messages, so the expected order is
    // GenesisUpdate, BlockVote, SessionProposal.
    engine.message_queue->messages.push_front({{ValidatorMessageType::GenesisUpdate{}}});
  }
  const auto drained = engine.drain_messages();
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ValidatorMessageType::GenesisUpdate>(drained[0].kind.value));
  EXPECT_TRUE(std::holds_alternative<ValidatorMessageType::BlockVote>(drained[1].kind.value));
  EXPECT_TRUE(std::holds_alternative<ValidatorMessageType::SessionProposal>(drained[2].kind.value));
  // The first drain emptied the queue, so a second finds nothing.
  EXPECT_TRUE(engine.drain_messages().empty());
}

}  // namespace
}  // namespace networking::consensus
