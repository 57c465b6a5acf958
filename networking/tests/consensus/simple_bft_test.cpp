/*
 * Tests the SimpleBFT engine's construction, its small setters and getters with the log lines they
 * write, the endpoint filter, and how the eligible list and expected proposer are derived.
 * `EngineFixture` builds an engine for a validator id, with or without a signing key, over a list
 * of validators and a controllable clock. Logs are captured at info level for the consensus
 * target; a capture opened after the fixture leaves out the constructor's lines.
 */
#include "networking/consensus/simple_bft.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.hpp"
#include "platform/log.hpp"
#include "test_support/captured_log.hpp"

namespace networking::consensus_test {
namespace {

using consensus::SimpleBFT;

TEST(SimpleBFT, NewEngineStartsEmptyAndSaysSo) {
  // The capture is opened before the fixture, so the three constructor lines are recorded.
  platform::log::CapturedLog log("networking::consensus=info");
  // A repeated id: the line counts entries, the active set ids.
  auto validators = three_validators();
  validators.push_back(validator_info("val-b"));
  EngineFixture f("val-a", true, validators);
  const SimpleBFT& engine = *f.engine;

  EXPECT_EQ(engine.get_current_height(), 0u);
  EXPECT_EQ(engine.get_current_view(), 0u);
  // The chain id starts as the zero hash until set_chain_id is called.
  EXPECT_EQ(engine.get_chain_id(), zero_hash());
  EXPECT_EQ(engine.get_validators(), validators);
  EXPECT_FALSE(engine.get_block(0));
  EXPECT_FALSE(engine.get_quorum_cert(0));
  EXPECT_EQ(engine.get_qc_count(), 0u);
  EXPECT_EQ(engine.get_pending_blocks_count(), 0u);
  EXPECT_EQ(engine.get_finalized_blocks_count(), 0u);
  EXPECT_EQ(engine.get_buffered_blocks_count(), 0u);
  EXPECT_EQ(engine.get_pending_updates_count(), 0u);
  EXPECT_EQ(engine.get_conflict_metrics(), consensus::ConflictCounts{});
  EXPECT_EQ(engine.get_liveness_metrics(), consensus::LivenessValues{});
  EXPECT_TRUE(engine.get_equivocation_evidence().empty());
  EXPECT_FALSE(engine.get_prev_hash_override());
  EXPECT_EQ(engine.get_connected_peers_count(), 3u);
  // Last progress starts at the fixture clock's reading when the engine is built.
  EXPECT_EQ(engine.get_last_progress(), f.clock.now());
  EXPECT_FALSE(engine.health_registry());
  EXPECT_EQ(leveled_lines(log),
            (std::vector<std::string>{
                "INFO SimpleBFT v1.0.0 initialized with Ed25519 signing key for validator val-a",
                "INFO View-change protocol ACTIVE (mandatory): leader_timeout=30s cooldown=5s",
                "INFO Pre-populated active_validators with 4 genesis validators",
            }));
}

TEST(SimpleBFT, WithoutAKeyItWarns) {
  platform::log::CapturedLog log("networking::consensus=info");
  // No key and no validators: the first line becomes a warning, and the active set is empty.
  EngineFixture f("val-a", false, {});
  EXPECT_EQ(f.engine->get_connected_peers_count(), 0u);
  EXPECT_EQ(leveled_lines(log),
            (std::vector<std::string>{
                "WARN SimpleBFT initialized WITHOUT signing key - will not produce votes",
                "INFO View-change protocol ACTIVE (mandatory): leader_timeout=30s cooldown=5s",
                "INFO Pre-populated active_validators with 0 genesis validators",
            }));
}

TEST(SimpleBFT, SmallOperationsAndTheirLines) {
  EngineFixture f;
  SimpleBFT& engine = *f.engine;
  // Opened after the engine exists, so no constructor lines appear here.
  platform::log::CapturedLog log("networking::consensus=info");

  // The whole chain id in hex, quoted (not its first 8 bytes).
  engine.set_chain_id(bytes_of("chain-of-sixteen"));
  EXPECT_EQ(engine.get_chain_id(), bytes_of("chain-of-sixteen"));

  const auto first = key_for("one").verifying_key();
  const auto second = key_for("two").verifying_key();
  engine.register_validator_pubkey("val-b", first);
  // Registering an id again replaces its key. Both registrations log.
  engine.register_validator_pubkey("val-b", second);
  EXPECT_EQ(engine.get_validator_pubkey("val-b"), second);

  engine.set_health_registry(std::make_shared<HealthRegistry>("val-a"));
  EXPECT_TRUE(engine.health_registry());

  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Chain ID set: \"636861696e2d6f662d7369787465656e\"",
                                "Registered public key for validator val-b",
                                "Registered public key for validator val-b",
                                "Health registry enabled for leader eligibility filtering",
                            }));

  engine.queue_credit_update({"alice", 5, CreditUpdateReason::Bonus});
  engine.queue_credit_update({"bob", -5, CreditUpdateReason::Slash});
  // A session record is not counted as a pending update: two credit updates give 2.
  engine.queue_session_record({});
  EXPECT_EQ(engine.get_pending_updates_count(), 2u);

  // The own id is mapped even with an empty mapper; others once they are bound.
  EXPECT_TRUE(engine.is_mapped_validator("val-a"));
  EXPECT_FALSE(engine.is_mapped_validator("voter-b"));
  ValidatorIdentityBinding binding;
  binding.validator_id = "val-b";
  binding.voter_id = "voter-b";
  binding.peer_id = "12D3KooWpeer";
  // Bindings are looked up by voter id, which is why "voter-b" becomes mapped here and not before.
  engine.peer_mapper().register_binding(binding);
  EXPECT_TRUE(engine.is_mapped_validator("voter-b"));
  EXPECT_EQ(engine.get_validator_binding("voter-b")->peer_id, "12D3KooWpeer");

  f.clock.advance(std::chrono::seconds(3));
  // mark_progress stamps the clock's current reading, 3s after construction.
  engine.mark_progress();
  EXPECT_EQ(engine.get_last_progress(), f.clock.now());
}

TEST(SimpleBFT, HasValidEndpointTestsTheStartOfTheHost) {
  struct Case {
    std::string_view endpoint;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {":9000", false},
      {"0.0.0.0", false},
      {"0.0.0.0:9000", false},
      {"10.1.2.3:80", false},
      {"192.168.0.5", false},
      {"127.0.0.1:1", false},
      {"192.168", true},
      {"127", true},
      {"10", true},
      {"a", true},
      {"8.8.8.8:9000", true},
      {"0.0.0.00", true},  // not exactly 0.0.0.0
      // The scheme is the host: whatever address follows is not looked at.
      {"http://127.0.0.1:80", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SimpleBFT::has_valid_endpoint(c.endpoint), c.valid) << c.endpoint;
  }
}

std::vector<std::string> eligible_ids(const SimpleBFT& engine) {
  const auto eligible = engine.eligible_validators();
  std::vector<std::string> ids;
  // Keeps only the ids, in eligible-list order, so that tests can compare whole lists.
  for (std::size_t i = 0; i < eligible.size(); ++i) ids.push_back(eligible[i].id);
  return ids;
}

TEST(SimpleBFT, EligibleListByStakeEndpointAndEjection) {
  EngineFixture f(
      "val-a", true,
      {validator_info("at-threshold", "8.8.8.8:9000", 0),
       validator_info("below", "8.8.8.8:9000", -1), validator_info("private", "10.0.0.1:9000", 50),
       validator_info("rich", "example.org:9000", 1000), validator_info("honest", "1.1.1.1", 7)});
  // Stake 0 passes and -1 fails, so the threshold is inclusive at 0. The private endpoint is
  // dropped whatever its stake. Input order is preserved. A hostname and a port-less address both
  // pass.
  EXPECT_EQ(eligible_ids(*f.engine), (std::vector<std::string>{"at-threshold", "rich", "honest"}));
  // Ejection takes effect immediately. The next eligible list leaves the validator out.
  f.engine->equivocation_tracker().eject_validator("rich");
  EXPECT_TRUE(f.engine->is_validator_ejected("rich"));
  EXPECT_EQ(eligible_ids(*f.engine), (std::vector<std::string>{"at-threshold", "honest"}));
}

TEST(SimpleBFT, ExpectedProposerIsHeightPlusViewModN) {
  EngineFixture f;
  const auto eligible = f.engine->eligible_validators();
  EXPECT_EQ(eligible.proposer(5, 1)->id, "val-a");  // (5 + 1) mod 3 = 0
  // (5 + 0) mod 3 = 2, the third of val-a, val-b, val-c. The line below it gives (1 + 0) mod 3 =
  // 1.
  EXPECT_EQ(eligible.proposer(5, 0)->id, "val-c");
  EXPECT_EQ(eligible.proposer(1, 0)->id, "val-b");
  // The sum wraps at 2^64: (2^64 - 1 + 2) mod 2^64 = 1.
  EXPECT_EQ(eligible.proposer(UINT64_MAX, 2)->id, "val-b");

  EngineFixture none("val-a", true, {validator_info("x", "127.0.0.1:1")});
  // The only validator has a loopback endpoint, so the eligible list is empty and there is no
  // proposer.
  EXPECT_EQ(none.engine->eligible_validators().proposer(5, 1), nullptr);
}

}  // namespace
}  // namespace networking::consensus_test
