// The operations a caller outside the engine uses, run to completion on the fixture's
// io_context.
#include "networking/consensus/consensus_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commit_fixture.hpp"
#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/run.hpp"

namespace networking::consensus_test {
namespace {

using consensus::hex8;

template <class T>
T run(EngineFixture& f, boost::asio::awaitable<T> operation) {
  return ::test_support::run(f.io, std::move(operation));
}

TEST(ProposeBlock, OutcomesOfTheOfferedBlock) {
  EngineFixture f;  // val-a among val-a, val-b, val-c
  const auto chain = chain_of(2);
  f.catch_up(chain);
  // The leader of (3, 2) is val-c: its proposal moves the engine to view 2.
  const Block leaders = make_block(3, 2, hash_bytes(chain[1]), "leader's");
  f.engine->apply_external_block(leaders, "val-c");
  ASSERT_EQ(f.engine->get_current_view(), 2u);

  struct Case {
    std::string name;
    Block block;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"two heights ahead", make_block(5, 2, zero_hash()), std::nullopt},
      {"a committed height", chain[1], "Block at height 2 already committed"},
      {"another previous block", make_block(3, 2, zero_hash()),
       "Block at height 3 conflicts with our chain"},
      {"an old view", make_block(3, 1, hash_bytes(chain[1])),
       "Invalid block: Stale view: block view 1 < current view 2"},
      {"the next height", make_block(3, 2, hash_bytes(chain[1]), "offered"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const consensus::CheckResult result = run(f, f.engine->propose_block(c.block));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
  EXPECT_EQ(f.engine->get_buffered_blocks_count(), 1u);
  // The offered block waits for votes; "external" is nobody's id, so this validator's one vote
  // at (3, 2) stays the one for the leader's block.
  EXPECT_TRUE(f.engine->get_pending_block(3, make_block(3, 2, hash_bytes(chain[1]), "offered").hash()));
  EXPECT_EQ(f.engine->get_own_vote(3, 2), leaders.hash());
}

TEST(VoteOnBlock, SignsInTheCurrentViewAndCountsTheVote) {
  EngineFixture f("v00", true, keyed_validators(4));
  f.engine->set_chain_id(bytes_of("chain"));
  const Block block = make_block(1, 0, zero_hash());
  pend(f, block);
  run(f, f.engine->vote_on_block(hash_bytes(block), true));
  EXPECT_EQ(counted(f, block), std::vector<std::string>{"v00"});
  EXPECT_EQ(f.engine->get_own_vote(1, 0), block.hash());
  EXPECT_TRUE(f.queued_votes().empty());  // counted at once, not through the queue

  f.engine->process_commit_vote(vote_for("v01", block));
  EXPECT_EQ(f.engine->get_current_height(), 1u);
}

// Having voted for one block at a height and view while taking proposals, the validator signs no
// other block there when asked to approve it.
TEST(VoteOnBlock, NoSecondBlockAtOneHeightAndView) {
  EngineFixture f("v00", true, keyed_validators(4));
  const Block x = make_block(1, 0, zero_hash(), "x");
  const Block y = make_block(1, 0, zero_hash(), "y");
  // The leader of (1, 0) is v01: its first proposal draws this validator's vote.
  f.engine->apply_external_block(x, "v01");
  f.engine->apply_external_block(y, "v01");
  ASSERT_EQ(f.engine->get_own_vote(1, 0), x.hash());

  platform::log::CapturedLog log("networking::consensus=debug");
  run(f, f.engine->vote_on_block(hash_bytes(y), true));
  run(f, f.engine->vote_on_block(hash_bytes(x), true));
  EXPECT_EQ(leveled_lines(log),
            (std::vector<std::string>{
                "DEBUG PREVENTED EQUIVOCATION on external block: Already voted for different block "
                "at height=1 view=0 (existing=" +
                    hex8_of(x) + " new=" + hex8_of(y) + ")",
                "DEBUG Already voted for this block at height=1 view=0",
            }));
  EXPECT_TRUE(counted(f, y).empty());
  EXPECT_TRUE(counted(f, x).empty());  // the one vote is still in the queue
  EXPECT_EQ(f.queued_votes().size(), 1u);
}

TEST(VoteOnBlock, NothingHappensWithoutApprovalBlockOrKey) {
  struct Case {
    std::string name;
    bool keyed;
    std::vector<std::uint8_t> hash;  // empty: the pending block's
    bool approve;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"not approved", true, {}, false, {}},
      {"a hash no pending block has", true, hash_of("nothing"), true, {}},
      {"a hash of another length", true, {0x01, 0x02}, true, {}},
      {"no signing key", false, {}, true, {"WARN Cannot vote on block without signing key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f("v00", c.keyed, keyed_validators(4));
    const Block block = make_block(1, 0, zero_hash());
    pend(f, block);
    platform::log::CapturedLog log("networking::consensus=debug");
    run(f, f.engine->vote_on_block(c.hash.empty() ? hash_bytes(block) : c.hash, c.approve));
    EXPECT_EQ(leveled_lines(log), c.lines);
    EXPECT_TRUE(counted(f, block).empty());
    EXPECT_FALSE(f.engine->get_own_vote(1, 0));
  }
}

TEST(GetLatestBlock, TheBlockAtTheCommittedHeightIfHeld) {
  {
    EngineFixture f;
    EXPECT_FALSE(run(f, f.engine->get_latest_block()));
    const auto chain = chain_of(2);
    f.catch_up(chain);
    EXPECT_EQ(run(f, f.engine->get_latest_block()), chain[1]);
  }
  {
    EngineFixture f;
    f.engine->restore_from_persisted_state(5, 0, std::nullopt);
    EXPECT_FALSE(run(f, f.engine->get_latest_block()));
  }
}

TEST(IsLeader, TheExpectedProposerOfTheNextHeight) {
  const auto guard = [](std::string_view self) {
    return "WARN LEADER_GUARD: leader set has only 1 validator (self=" + std::string(self) +
           "). Every height will select the same leader \u2014 check validator discovery.";
  };
  {
    // Nobody eligible.
    EngineFixture f("v00", true, {validator_info("v00", "127.0.0.1:9000")});
    platform::log::CapturedLog log("networking::consensus=warn");
    EXPECT_FALSE(run(f, f.engine->is_leader()));
    EXPECT_TRUE(log.messages().empty());
  }
  {
    // One eligible validator, this one: every call warns.
    EngineFixture f("v00", true, keyed_validators(1));
    platform::log::CapturedLog log("networking::consensus=warn");
    EXPECT_TRUE(run(f, f.engine->is_leader()));
    EXPECT_TRUE(run(f, f.engine->is_leader()));
    EXPECT_EQ(leveled_lines(log), (std::vector<std::string>{guard("v00"), guard("v00")}));
  }
  {
    // One eligible validator, another one.
    EngineFixture f("val-a", true, keyed_validators(1));
    platform::log::CapturedLog log("networking::consensus=warn");
    EXPECT_FALSE(run(f, f.engine->is_leader()));
    EXPECT_EQ(leveled_lines(log), std::vector<std::string>{guard("val-a")});
  }
  // Among val-a, val-b and val-c at committed height 4 in view 1 the next height's leader is
  // entry (5 + 1) mod 3: val-a.
  for (const std::string& self : kValidatorIds) {
    SCOPED_TRACE(self);
    EngineFixture f(self);
    f.engine->restore_from_persisted_state(4, 1, std::nullopt);
    platform::log::CapturedLog log("networking::consensus=warn");
    EXPECT_EQ(run(f, f.engine->is_leader()), self == "val-a");
    EXPECT_TRUE(log.messages().empty());
  }
}

}  // namespace
}  // namespace networking::consensus_test
