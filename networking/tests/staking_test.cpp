/*
 * Checks the JSON readers for the staking records and the shared state of StakingManager. Each
 * reader takes a parsed value and an error string, returning the record, or nothing with the error
 * naming the struct and the failing field. A stake record also reads from a four-element
 * positional array. The manager keeps its config and the ledger pointer it was given, and holds
 * two tables behind separate locks that copies of the manager share.
 */
#include "networking/staking.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace networking {
namespace {

// Reads each text with `read` and compares the record or the error.
template <class Record, class Read>
void expect_reads(Read read, std::string_view json, const std::optional<Record>& expected,
                  std::string_view expected_error) {
  // A parse failure stops the case, so any error compared below comes from the reader and not from
  // the parser.
  const auto value = platform::parse_json(json);
  ASSERT_TRUE(value) << json;
  std::string error;
  // The reader returns an optional record and writes its message into error, which must stay empty
  // when a record is read.
  EXPECT_EQ(read(*value, error), expected) << json;
  EXPECT_EQ(error, expected_error) << json;
}

TEST(StakingRecords, StakeRecordFromJson) {
  // The object form and the array form must both read to this same record.
  const StakeRecord alice{"alice", 5000, 1700000000, true};
  struct Case {
    std::string_view json;
    std::optional<StakeRecord> expected;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"validator_id": "alice", "amount": 5000, "staked_at": 1700000000, "active": true})",
       alice, ""},
      {R"(["alice", 5000, 1700000000, true])", alice, ""},
      {R"({"validator_id": "alice", "amount": 5000, "active": true})", std::nullopt,
       "struct StakeRecord: missing key \"staked_at\""},
      {R"({"validator_id": "alice", "amount": 1.5, "staked_at": 0, "active": true})",
       std::nullopt, "struct StakeRecord: \"amount\" must be an unsigned integer"},
      {R"({"validator_id": "alice", "amount": 1, "staked_at": 0, "active": 1})", std::nullopt,
       "struct StakeRecord: \"active\" must be a boolean"},
      {R"("alice")", std::nullopt, "struct StakeRecord: expected an object or an array of 4 values"},
  };
  for (const Case& c : cases) expect_reads(stake_record_from_json, c.json, c.expected, c.error);
}

TEST(StakingRecords, StatsSlashingAndConfigFromJson) {
  // total_slashed accepts the full unsigned 64-bit range.
  expect_reads(staking_stats_from_json,
               R"({"total_staked": 9, "active_validators": 2, "pending_unstakes": 1,
                   "total_slashed": 18446744073709551615})",
               std::optional(StakingStats{9, 2, 1, 18446744073709551615ull}), "");
  // Record is named explicitly because std::nullopt alone gives the template nothing to deduce it
  // from.
  expect_reads<StakingStats>(staking_stats_from_json,
                             R"({"total_staked": 9, "active_validators": 2, "pending_unstakes": -1,
                                 "total_slashed": 0})",
                             std::nullopt,
                             "struct StakingStats: \"pending_unstakes\" must be an unsigned integer");

  expect_reads(slashing_event_from_json,
               R"({"validator_id": "bob", "amount": 10, "height": 77, "reason": "equivocation"})",
               std::optional(SlashingEvent{"bob", 10, 77, "equivocation"}), "");
  expect_reads<SlashingEvent>(slashing_event_from_json,
                              R"({"validator_id": "bob", "amount": 10, "height": 77})",
                              std::nullopt, "struct SlashingEvent: missing key \"reason\"");

  expect_reads(staking_config_from_json,
               R"({"min_stake": 1000, "unbonding_period_secs": 604800, "slash_basis_points": 10000,
                   "slashing_enabled": true})",
               std::optional(StakingConfig{1000, 604800, 10000, true}), "");
  // slash_basis_points is capped at 10000, so 10001 is refused while 10000 reads above.
  expect_reads<StakingConfig>(staking_config_from_json,
                              R"({"min_stake": 1000, "unbonding_period_secs": 1,
                                  "slash_basis_points": 10001, "slashing_enabled": true})",
                              std::nullopt,
                              "struct StakingConfig: \"slash_basis_points\" must be at most 10000");
  expect_reads<StakingConfig>(staking_config_from_json,
                              R"({"min_stake": 1000, "unbonding_period_secs": 1,
                                  "slash_basis_points": 1, "slashing_enabled": "yes"})",
                              std::nullopt,
                              "struct StakingConfig: \"slashing_enabled\" must be a boolean");
}

// An empty subclass, so the test can create a ledger and compare it with the pointer the manager
// hands back.
struct CountingLedger : CreditLedger {};

TEST(StakingManager, KeepsTheSettingsAndTheLedgerWithTwoEmptyTablesOfTheirOwn) {
  const auto ledger = std::make_shared<CountingLedger>();
  const StakingConfig config{1000, 60, 500, true};
  const StakingManager manager(config, ledger);
  EXPECT_EQ(manager.config(), config);
  EXPECT_EQ(manager.credit_ledger(), ledger);
  {
    // Both tables are read at once, and each try_read result is asserted before it is used.
    const auto stakes = manager.stakes()->try_read();
    const auto pending = manager.aux_records()->try_read();
    ASSERT_TRUE(stakes);
    ASSERT_TRUE(pending);
    EXPECT_TRUE((*stakes)->empty());
    EXPECT_TRUE((*pending)->empty());
  }
  // Each table has its own lock: writing one leaves the other free.
  const auto writing = manager.stakes()->try_write();
  ASSERT_TRUE(writing);
  EXPECT_TRUE(manager.aux_records()->try_write());
  // Copies share the tables.
  const StakingManager copy = manager;
  EXPECT_EQ(copy.stakes(), manager.stakes());
}

}  // namespace
}  // namespace networking
