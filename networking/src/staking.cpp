#include "networking/staking.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/json_record.hpp"

namespace networking {

namespace {

using platform::Json;
namespace record = platform::json_record;

constexpr std::uint64_t kMaxBasisPoints = 10'000;

constexpr std::string_view kStakeRecord = "struct StakeRecord";
constexpr std::array<std::string_view, 4> kStakeKeys = {"validator_id", "amount", "staked_at",
                                                        "active"};
constexpr std::string_view kStakingStatsRecord = "struct StakingStats";
constexpr std::array<std::string_view, 4> kStakingStatsKeys = {"total_staked", "active_validators",
                                                        "pending_unstakes", "total_slashed"};
constexpr std::string_view kSlashingRecord = "struct SlashingEvent";
constexpr std::array<std::string_view, 4> kSlashingKeys = {"validator_id", "amount", "height",
                                                           "reason"};
constexpr std::string_view kStakingConfigRecord = "struct StakingConfig";
constexpr std::array<std::string_view, 4> kStakingConfigKeys = {
    "min_stake", "unbonding_period_secs", "slash_basis_points", "slashing_enabled"};

}  // namespace

std::optional<StakeRecord> stake_record_from_json(const Json& value, std::string& error) {
  const auto f = record::fields(value, kStakeRecord, kStakeKeys, error);
  if (!f) return std::nullopt;
  auto validator = record::text(*(*f)[0], kStakeRecord, kStakeKeys[0], error);
  if (!validator) return std::nullopt;
  auto amount = record::unsigned_integer(*(*f)[1], kStakeRecord, kStakeKeys[1], error);
  if (!amount) return std::nullopt;
  auto staked_at = record::unsigned_integer(*(*f)[2], kStakeRecord, kStakeKeys[2], error);
  if (!staked_at) return std::nullopt;
  auto active = record::boolean(*(*f)[3], kStakeRecord, kStakeKeys[3], error);
  if (!active) return std::nullopt;
  return StakeRecord{std::move(*validator), *amount, *staked_at, *active};
}

std::optional<StakingStats> staking_stats_from_json(const Json& value, std::string& error) {
  const auto f = record::fields(value, kStakingStatsRecord, kStakingStatsKeys, error);
  if (!f) return std::nullopt;
  std::array<std::uint64_t, kStakingStatsKeys.size()> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto number = record::unsigned_integer(*(*f)[i], kStakingStatsRecord, kStakingStatsKeys[i], error);
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  return StakingStats{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::optional<SlashingEvent> slashing_event_from_json(const Json& value, std::string& error) {
  const auto f = record::fields(value, kSlashingRecord, kSlashingKeys, error);
  if (!f) return std::nullopt;
  auto validator = record::text(*(*f)[0], kSlashingRecord, kSlashingKeys[0], error);
  if (!validator) return std::nullopt;
  auto amount = record::unsigned_integer(*(*f)[1], kSlashingRecord, kSlashingKeys[1], error);
  if (!amount) return std::nullopt;
  auto height = record::unsigned_integer(*(*f)[2], kSlashingRecord, kSlashingKeys[2], error);
  if (!height) return std::nullopt;
  auto reason = record::text(*(*f)[3], kSlashingRecord, kSlashingKeys[3], error);
  if (!reason) return std::nullopt;
  return SlashingEvent{std::move(*validator), *amount, *height, std::move(*reason)};
}

std::optional<StakingConfig> staking_config_from_json(const Json& value, std::string& error) {
  const auto f = record::fields(value, kStakingConfigRecord, kStakingConfigKeys, error);
  if (!f) return std::nullopt;
  auto min_stake = record::unsigned_integer(*(*f)[0], kStakingConfigRecord, kStakingConfigKeys[0], error);
  if (!min_stake) return std::nullopt;
  auto unbonding = record::unsigned_integer(*(*f)[1], kStakingConfigRecord, kStakingConfigKeys[1], error);
  if (!unbonding) return std::nullopt;
  auto basis_points = record::unsigned_integer(*(*f)[2], kStakingConfigRecord, kStakingConfigKeys[2], error);
  if (!basis_points) return std::nullopt;
  if (*basis_points > kMaxBasisPoints) {
    error = fmt::format("{}: \"{}\" must be at most {}", kStakingConfigRecord, kStakingConfigKeys[2],
                        kMaxBasisPoints);
    return std::nullopt;
  }
  auto enabled = record::boolean(*(*f)[3], kStakingConfigRecord, kStakingConfigKeys[3], error);
  if (!enabled) return std::nullopt;
  return StakingConfig{*min_stake, *unbonding, *basis_points, *enabled};
}

StakingManager::StakingManager(StakingConfig config, std::shared_ptr<CreditLedger> credit_ledger)
    : config_(config),
      credit_ledger_(std::move(credit_ledger)),
      stakes_(std::make_shared<StakeTable>()),
      aux_records_(std::make_shared<PendingUnstakeTable>()) {}

}  // namespace networking
