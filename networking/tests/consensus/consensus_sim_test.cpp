// Short runs of the consensus simulation: every scenario at 4 and 7 validators over three seeds,
// each checking the invariants after every delivered message.

#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "consensus_sim/sim.hpp"
#include "consensus_sim/verify_memo.hpp"
#include "platform/ed25519.hpp"

namespace networking::consensus_sim {
namespace {

using Params = std::tuple<Fault, std::size_t, std::uint64_t>;

class ConsensusSimulation : public testing::TestWithParam<Params> {};

TEST_P(ConsensusSimulation, KeepsEveryInvariantAndReachesTheTarget) {
  const auto [fault, validators, seed] = GetParam();
  SimConfig config;
  config.validators = validators;
  config.seed = seed;
  config.fault = fault;
  config.blocks = 200;
  if (fault == Fault::Drops) config.drop_percent = 3;
  // Both branches of a fork may go on, each waiting out the leaders of the other.
  if (fault == Fault::Equivocator) config.time_limit = std::chrono::seconds(60 * config.blocks);
  const SimResult result = run_simulation(config);
  EXPECT_TRUE(result.ok) << result.failure;
  EXPECT_GE(result.final_height, config.blocks);
  if (fault != Fault::None && fault != Fault::Drops) {
    EXPECT_GT(result.faults_injected, 0u);
  }
}

TEST(ConsensusSimulationReplay, OneSeedGivesTheSameRun) {
  SimConfig config;
  config.seed = 11;
  config.drop_percent = 3;
  config.blocks = 60;
  const SimResult first = run_simulation(config);
  const SimResult second = run_simulation(config);
  ASSERT_TRUE(first.ok) << first.failure;
  EXPECT_EQ(first.messages, second.messages);
  EXPECT_EQ(first.invariant_checks, second.invariant_checks);
  EXPECT_EQ(first.virtual_time, second.virtual_time);
  EXPECT_EQ(first.view_changes, second.view_changes);
  // Each engine verifies what the others signed: most checks are answered from the run's memory.
  EXPECT_GT(first.signatures_verified, 0u);
  EXPECT_GT(first.signatures_remembered, first.signatures_verified);
  EXPECT_EQ(first.signatures_verified, second.signatures_verified);
}

TEST(VerifyMemo, AnswersEveryTripleAsOpenSslDoesAndOnlyChecksItOnce) {
  const platform::Ed25519SigningKey signer = platform::Ed25519SigningKey::generate();
  const auto key = platform::Ed25519VerifyingKey::from_bytes(signer.verifying_key());
  ASSERT_TRUE(key);
  const std::vector<std::uint8_t> message{1, 2, 3}, other{1, 2, 4};
  const platform::Ed25519Signature signature = signer.sign(message);
  platform::Ed25519Signature altered = signature;
  altered[5] ^= 1;
  const struct {
    const std::vector<std::uint8_t>& message;
    platform::ByteView signature;
    bool valid;
  } cases[] = {
      {message, signature, true},
      {other, signature, false},
      {message, altered, false},
      {message, platform::ByteView(signature).first(63), false},
  };
  for (const auto& c : cases) EXPECT_EQ(key->verify(c.message, c.signature), c.valid);
  const VerifyMemoScope memo;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(key->verify(c.message, c.signature), c.valid) << round;
  }
  // A short signature is never remembered: it cannot verify.
  EXPECT_EQ(memo.verified(), 3u);
  EXPECT_EQ(memo.remembered(), 3u);
}

TEST(ConsensusSimulationStore, OneStoreReadFromOutsideHoldsTheChainItsEngineCommitted) {
  SimConfig config;
  config.blocks = 40;
  config.ldb_check = true;
  const SimResult result = run_simulation(config);
  ASSERT_TRUE(result.ok) << result.failure;
  if (!result.ldb_checked) GTEST_SKIP() << "ldb (rocksdb-tools) is not installed";
}

TEST(ConsensusSimulationThreaded, EnginesOnFourWorkersAgreeOnEveryBlock) {
  // With seven, an engine left a height behind is waited for only once its turn to lead comes,
  // so blocks and votes pile up ahead of it first.
  using Size = std::pair<std::size_t, std::uint64_t>;
  for (const auto& [validators, blocks] : {Size{4, 100}, Size{7, 200}}) {
    const ThreadedResult result = run_threaded(validators, blocks, 4);
    EXPECT_TRUE(result.ok) << validators << " validators: " << result.failure;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ConsensusSimulation,
    testing::Combine(testing::Values(Fault::None, Fault::Drops, Fault::LeaderCrash,
                                     Fault::Partition, Fault::TopViewBlock, Fault::FutureFlood,
                                     Fault::ForgedVotes, Fault::Equivocator,
                                     Fault::SnapshotJoin),
                     testing::Values(std::size_t{4}, std::size_t{7}),
                     testing::Values(std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3})),
    [](const testing::TestParamInfo<Params>& info) {
      std::string fault(to_string(std::get<0>(info.param)));
      std::erase(fault, '-');
      return fmt::format("{}_{}v_seed{}", fault, std::get<1>(info.param), std::get<2>(info.param));
    });

}  // namespace
}  // namespace networking::consensus_sim
