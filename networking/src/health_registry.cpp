#include "networking/health_registry.hpp"

#include <limits>
#include <utility>

#include "platform/log.hpp"

namespace networking {

namespace {

inline constexpr std::string_view kLogTarget = "networking::health_registry";

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

constexpr std::string_view word(bool value) noexcept { return value ? "true" : "false"; }

}  // namespace

ValidatorHealth::ValidatorHealth(std::string id, MonotonicClock::time_point now)
    : validator_id(std::move(id)), last_update(now), last_check(now) {}

ValidatorHealth::ValidatorHealth(const ValidatorHealth& other)
    : validator_id(other.validator_id),
      last_update(other.last_update),
      last_check(other.last_check),
      cooldown_start(other.cooldown_start),
      height(other.height.load()),
      last_vote_view(other.last_vote_view.load()),
      peer_count(other.peer_count.load()),
      consecutive_timeouts(other.consecutive_timeouts.load()),
      healthy(other.healthy),
      eligible(other.eligible) {}

void ValidatorHealth::update_health(bool is_healthy, std::uint32_t peers,
                                    std::uint64_t reported_height, MonotonicClock::time_point now) {
  last_update = now;
  healthy = is_healthy;
  peer_count.store(peers);
  height.store(reported_height);
}

void ValidatorHealth::update_from_vote(std::uint64_t view, std::uint64_t vote_height) const {
  last_vote_view.store(view);
  std::uint64_t seen = height.load();
  while (seen < vote_height && !height.compare_exchange_weak(seen, vote_height)) {
  }
}

void ValidatorHealth::reset_timeouts() const { consecutive_timeouts.store(0); }

std::uint32_t ValidatorHealth::add_timeout() const {
  std::uint32_t count = consecutive_timeouts.load();
  while (count != std::numeric_limits<std::uint32_t>::max() &&
         !consecutive_timeouts.compare_exchange_weak(count, count + 1)) {
  }
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

bool ValidatorHealth::check_eligibility(std::uint64_t median_height, std::uint64_t current_view,
                                        MonotonicClock::time_point now) {
  last_check = now;
  const bool health = healthy && std::chrono::duration_cast<std::chrono::seconds>(
                                     now - last_update) < kHealthReportMaxAge;
  const bool peers = peer_count.load() >= kMinPeerCount;
  const bool at_height = saturating_add(height.load(), kMaxHeightLag) >= median_height;
  const bool timeouts = consecutive_timeouts.load() < kMaxConsecutiveTimeouts;
  const bool active = current_view < kActivityFromView ||
                      saturating_add(last_vote_view.load(), kMaxVoteViewLag) >= current_view;

  const bool was = eligible;
  eligible = health && peers && at_height && timeouts && active;
  if (!was && eligible) {
    cooldown_start.reset();
    LOG_INFO("Validator {} became ELIGIBLE again", validator_id);
  } else if (was && !eligible) {
    cooldown_start = now;
    LOG_DEBUG(
        "Validator {} became INELIGIBLE: health={} peers={} height={} timeouts={} activity={}",
        validator_id, word(health), word(peers), word(at_height), word(timeouts), word(active));
  }
  return eligible;
}

bool ValidatorHealth::in_cooldown(MonotonicClock::time_point now) const {
  return cooldown_start && now - *cooldown_start < kCooldown;
}

HealthRegistry::HealthRegistry(std::string own_validator_id, MonotonicSource clock)
    : own_validator_id_(std::move(own_validator_id)), clock_(std::move(clock)) {}

void HealthRegistry::register_validator(std::string_view validator_id) {
  validators_.get_or_insert(std::string(validator_id),
                            [&] { return ValidatorHealth(std::string(validator_id), clock_()); });
}

void HealthRegistry::update_health(std::string_view validator_id, bool healthy,
                                   std::uint32_t peer_count, std::uint64_t height) {
  const auto now = clock_();
  validators_.with(validator_id, [&](ValidatorHealth& health) {
    health.update_health(healthy, peer_count, height, now);
  });
}

void HealthRegistry::update_from_vote(std::string_view validator_id, std::uint64_t view,
                                      std::uint64_t height) {
  const auto apply = [&](const ValidatorHealth& health) { health.update_from_vote(view, height); };
  if (validators_.with_shared(validator_id, apply)) return;
  // A first vote: the entry is made under the shard's lock, so a concurrent first vote of the
  // same validator finds it and is applied to it (applying this vote to its own fresh entry
  // again changes nothing).
  validators_.with_or_insert(
      std::string(validator_id),
      [&] {
        ValidatorHealth health(std::string(validator_id), clock_());
        health.height.store(height);
        health.last_vote_view.store(view);
        return health;
      },
      apply);
}

void HealthRegistry::record_leader_timeout(std::string_view validator_id) {
  validators_.with_shared(validator_id, [&](const ValidatorHealth& health) {
    const std::uint32_t count = health.add_timeout();
    if (count >= kMaxConsecutiveTimeouts) {
      LOG_WARN("Validator {} has {} consecutive timeouts - marking INELIGIBLE", validator_id,
               count);
    }
  });
}

void HealthRegistry::record_successful_proposal(std::string_view validator_id) {
  validators_.with_shared(validator_id,
                          [](const ValidatorHealth& health) { health.reset_timeouts(); });
}

bool HealthRegistry::is_eligible(std::string_view validator_id) {
  if (validator_id == own_validator_id_) return true;
  const auto now = clock_();
  bool eligible = false;
  const bool known = validators_.with(validator_id, [&](ValidatorHealth& health) {
    eligible = health.check_eligibility(median_height_.load(), current_view_.load(), now);
    if (!eligible && health.in_cooldown(now)) {
      LOG_DEBUG("Validator {} in cooldown period - still INELIGIBLE", validator_id);
    }
  });
  if (!known) LOG_DEBUG("Unknown validator {} - not eligible", validator_id);
  return eligible;
}

std::vector<std::string> HealthRegistry::get_eligible_validators() const {
  const auto now = clock_();
  std::vector<std::string> ids;
  validators_.for_each([&](const std::string& id, const ValidatorHealth& health) {
    if (id == own_validator_id_ || (health.eligible && !health.in_cooldown(now))) {
      ids.push_back(id);
    }
  });
  return ids;
}

std::vector<ValidatorHealthStatus> HealthRegistry::get_health_status() const {
  std::vector<ValidatorHealthStatus> all;
  validators_.for_each([&](const std::string&, const ValidatorHealth& health) {
    all.push_back({health.validator_id, health.height.load(), health.last_vote_view.load(),
                   health.peer_count.load(), health.consecutive_timeouts.load(), health.healthy,
                   health.eligible});
  });
  return all;
}

}  // namespace networking
