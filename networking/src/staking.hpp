// Validators' stakes: the records and the manager that holds them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "networking/credit_ledger.hpp"
#include "platform/async_rwlock.hpp"
#include "platform/json.hpp"

namespace networking {

// One validator's stake.
struct StakeRecord {
  std::string validator_id;
  // In the ledger's smallest credit unit.
  std::uint64_t amount = 0;
  // Unix seconds.
  std::uint64_t staked_at = 0;
  // False once an unstake has been asked for.
  bool active = false;

  friend bool operator==(const StakeRecord&, const StakeRecord&) = default;
};

// An unstake waiting out the unbonding period.
struct PendingUnstake {
  std::string validator_id;
  std::uint64_t amount = 0;
  // Unix seconds from which the amount may be released.
  std::uint64_t release_at = 0;

  friend bool operator==(const PendingUnstake&, const PendingUnstake&) = default;
};

// A penalty taken from a validator's stake.
struct SlashingEvent {
  std::string validator_id;
  std::uint64_t amount = 0;
  // Chain height of the offence.
  std::uint64_t height = 0;
  // What the validator did ("equivocation", ...).
  std::string reason;

  friend bool operator==(const SlashingEvent&, const SlashingEvent&) = default;
};

struct StakingStats {
  std::uint64_t total_staked = 0;
  std::uint64_t active_validators = 0;
  std::uint64_t pending_unstakes = 0;
  std::uint64_t total_slashed = 0;

  friend bool operator==(const StakingStats&, const StakingStats&) = default;
};

// The staking settings: numbers and flags only.
struct StakingConfig {
  // Smallest stake that makes a validator eligible.
  std::uint64_t min_stake = 0;
  // Seconds from an unstake until its amount is released.
  std::uint64_t unbonding_period_secs = 0;
  // Share of the stake a slashing takes, in basis points (0 to 10,000).
  std::uint64_t slash_basis_points = 0;
  bool slashing_enabled = false;

  friend bool operator==(const StakingConfig&, const StakingConfig&) = default;
};

// JSON forms, keyed by field name, every key required; other keys are ignored and a record may
// also come as an array of its values in field order. On failure these return nothing and set
// `error`, which names the record ("struct StakeRecord: missing key \"amount\"").
std::optional<StakeRecord> stake_record_from_json(const platform::Json& value, std::string& error);
std::optional<StakingStats> staking_stats_from_json(const platform::Json& value,
                                                    std::string& error);
std::optional<SlashingEvent> slashing_event_from_json(const platform::Json& value,
                                                      std::string& error);
// "slash_basis_points" above 10,000 is refused.
std::optional<StakingConfig> staking_config_from_json(const platform::Json& value,
                                                      std::string& error);

// Stakes by validator id.
using StakeTable = platform::AsyncRwLock<std::unordered_map<std::string, StakeRecord>>;
// Unstakes waiting to be released, by validator id.
using PendingUnstakeTable = platform::AsyncRwLock<std::unordered_map<std::string, PendingUnstake>>;

// Holds the settings, the ledger handle and the two tables, each behind its own lock. Copies
// share the tables and the ledger; the tables are safe from any task.
class StakingManager {
 public:
  StakingManager(StakingConfig config, std::shared_ptr<CreditLedger> credit_ledger);

  const StakingConfig& config() const noexcept { return config_; }
  const std::shared_ptr<CreditLedger>& credit_ledger() const noexcept { return credit_ledger_; }
  // Empty at construction.
  const std::shared_ptr<StakeTable>& stakes() const noexcept { return stakes_; }
  const std::shared_ptr<PendingUnstakeTable>& aux_records() const noexcept { return aux_records_; }

 private:
  StakingConfig config_;
  std::shared_ptr<CreditLedger> credit_ledger_;
  std::shared_ptr<StakeTable> stakes_;
  std::shared_ptr<PendingUnstakeTable> aux_records_;
};

}  // namespace networking
