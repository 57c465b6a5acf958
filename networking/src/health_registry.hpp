// Which validators are healthy enough to lead: health reports, votes and leader timeouts per
// validator, judged against the network's median height and current view.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sharded_map.hpp"

namespace networking {

using MonotonicClock = std::chrono::steady_clock;
// Where the registry reads the time; a simulation or a test hands in its own. Called from any
// thread.
using MonotonicSource = std::function<MonotonicClock::time_point()>;

// Eligibility thresholds.
inline constexpr std::chrono::seconds kHealthReportMaxAge{60};
inline constexpr std::uint32_t kMinPeerCount = 3;
inline constexpr std::uint64_t kMaxHeightLag = 20;
inline constexpr std::uint32_t kMaxConsecutiveTimeouts = 2;  // this many is too many
inline constexpr std::uint64_t kActivityFromView = 3;
inline constexpr std::uint64_t kMaxVoteViewLag = 2;
inline constexpr std::chrono::seconds kCooldown{300};

// One validator's health. The plain fields change only under the registry entry's exclusive
// lock; the atomic ones also under its shared lock (votes and timeouts run side by side), so
// they are mutable.
struct ValidatorHealth {
  std::string validator_id;
  // The last health report; set at creation and by update_health.
  MonotonicClock::time_point last_update;
  // The last eligibility check.
  MonotonicClock::time_point last_check;
  // When the validator last turned ineligible; cleared when it turns eligible again.
  std::optional<MonotonicClock::time_point> cooldown_start;
  // The chain height it last reported or voted at.
  mutable std::atomic<std::uint64_t> height{0};
  // The view of its last accepted vote.
  mutable std::atomic<std::uint64_t> last_vote_view{0};
  mutable std::atomic<std::uint32_t> peer_count{0};
  // Leader timeouts since its last successful proposal; stops at the type's maximum.
  mutable std::atomic<std::uint32_t> consecutive_timeouts{0};
  // Its own health report.
  bool healthy = true;
  // The outcome of the last check.
  bool eligible = true;

  ValidatorHealth(std::string validator_id, MonotonicClock::time_point now);
  // Copies load the atomics; the map only moves an entry while it holds the entry alone.
  ValidatorHealth(const ValidatorHealth& other);
  ValidatorHealth& operator=(const ValidatorHealth&) = delete;

  // Records a health report; the height may go down.
  void update_health(bool is_healthy, std::uint32_t peers, std::uint64_t reported_height,
                     MonotonicClock::time_point now);
  // Records an accepted vote: the view is overwritten, the height only raised.
  void update_from_vote(std::uint64_t view, std::uint64_t vote_height) const;
  void reset_timeouts() const;
  // Adds one timeout and returns the new count (the maximum stays the maximum).
  std::uint32_t add_timeout() const;

  // Runs the five conditions, stores the outcome and logs a change of it.
  bool check_eligibility(std::uint64_t median_height, std::uint64_t current_view,
                         MonotonicClock::time_point now);
  bool in_cooldown(MonotonicClock::time_point now) const;
};

// A copy of one entry's stored values; runs no check.
struct ValidatorHealthStatus {
  std::string validator_id;
  std::uint64_t height = 0;
  std::uint64_t last_vote_view = 0;
  std::uint32_t peer_count = 0;
  std::uint32_t consecutive_timeouts = 0;
  bool healthy = false;
  bool eligible = false;

  friend bool operator==(const ValidatorHealthStatus&, const ValidatorHealthStatus&) = default;
};

// One ValidatorHealth per validator id, never removed, and the network figures they are judged
// against. The own validator is always eligible. Shared through a std::shared_ptr; every member
// is safe from any thread, and each locks only the shard of the entry it touches.
//
// A validator is eligible when all five hold: it reported itself healthy less than 60 s ago, it
// sees at least 3 peers, it is at most 20 blocks below the median height, it has fewer than 2
// consecutive leader timeouts, and (from view 3 on) its last vote is at most 2 views old.
class HealthRegistry {
 public:
  explicit HealthRegistry(
      std::string own_validator_id, MonotonicSource clock = [] { return MonotonicClock::now(); });
  HealthRegistry(const HealthRegistry&) = delete;
  HealthRegistry& operator=(const HealthRegistry&) = delete;

  // Adds a fresh entry unless there is one.
  void register_validator(std::string_view validator_id);
  // A health report for a known validator; unknown ids are ignored.
  void update_health(std::string_view validator_id, bool healthy, std::uint32_t peer_count,
                     std::uint64_t height);
  // An accepted vote. An unknown validator gets an entry at the vote's height and view.
  void update_from_vote(std::string_view validator_id, std::uint64_t view, std::uint64_t height);
  // Counts a leader timeout of a known validator, with a WARN line from the second one on. The
  // next check finds the count too high; this changes no flag.
  void record_leader_timeout(std::string_view validator_id);
  void record_successful_proposal(std::string_view validator_id);
  void update_median_height(std::uint64_t height) { median_height_.store(height); }
  void update_view(std::uint64_t view) { current_view_.store(view); }

  // Checks a known validator now against the median height and the current view (storing the
  // outcome); the own id is eligible without a look at the map, an unknown id is not.
  bool is_eligible(std::string_view validator_id);
  // The ids whose last check found them eligible (and the own id, when it has an entry), in no
  // defined order. Runs no check.
  std::vector<std::string> get_eligible_validators() const;
  std::vector<ValidatorHealthStatus> get_health_status() const;

 private:
  std::string own_validator_id_;
  MonotonicSource clock_;
  platform::ShardedMap<std::string, ValidatorHealth> validators_;
  std::atomic<std::uint64_t> median_height_{0};
  std::atomic<std::uint64_t> current_view_{0};
};

}  // namespace networking
