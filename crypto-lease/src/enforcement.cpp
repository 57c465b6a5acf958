#include "crypto_lease/enforcement.hpp"

namespace crypto_lease {

LeaseEnforcer::LeaseEnforcer(LeaseClock clock, std::uint64_t tolerance_ms)
    : active_leases_(std::make_shared<LeaseMap>()),
      validator_keys_(std::make_shared<KeyMap>()),
      clock_skew_tolerance_ms_(tolerance_ms),
      clock_(std::move(clock)) {}

LeaseEnforcer::LeaseEnforcer(LeaseClock clock)
    : LeaseEnforcer(std::move(clock), kDefaultClockSkewToleranceMs) {}

LeaseEnforcer LeaseEnforcer::with_clock_skew_tolerance(std::uint64_t tolerance_ms,
                                                       LeaseClock clock) {
  return LeaseEnforcer(std::move(clock), tolerance_ms);
}

void LeaseEnforcer::add_validator_key(std::string validator_id, platform::Ed25519VerifyingKey key) {
  validator_keys_->insert_or_assign(std::move(validator_id), std::move(key));
}

LeaseResult<void> LeaseEnforcer::accept_lease(Lease lease) {
  LeaseResult<void> outcome = LeaseError(LeaseErrorKind::UnknownValidator);
  validator_keys_->with_shared(lease.issuer, [&](const platform::Ed25519VerifyingKey& key) {
    outcome = lease.verify(key);
    if (!outcome) return;
    const std::uint64_t deadline = saturating_add(lease.expires_at_ms, clock_skew_tolerance_ms_);
    if (clock_.now_ms() >= deadline) {
      outcome = LeaseError(LeaseErrorKind::LeaseExpired);
      return;
    }
    ResourceKey resource{lease.resource_type, lease.resource_id};
    active_leases_->insert_or_assign(std::move(resource), std::move(lease));
  });
  return outcome;
}

LeaseResult<Lease> LeaseEnforcer::check_authority(ResourceType resource_type,
                                                  const ResourceId& resource_id) const {
  // The copy is made straight into the result under the shard's lock; the clock is read after.
  LeaseResult<Lease> result = LeaseError(LeaseErrorKind::NoLeaseFound);
  active_leases_->with_shared(ResourceKey{resource_type, resource_id},
                              [&](const Lease& stored) { result.emplace(stored); });
  if (result && result->is_expired(clock_)) return LeaseError(LeaseErrorKind::LeaseExpired);
  return result;
}

bool LeaseEnforcer::check_grace_window(ResourceType resource_type, const ResourceId& resource_id,
                                       std::uint64_t reference_ms) const {
  // Only the two times are copied under the shard's lock; the clock is read after it.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
  active_leases_->with_shared(ResourceKey{resource_type, resource_id}, [&](const Lease& lease) {
    window.emplace(lease.expires_at_ms, lease.grace_period_ms);
  });
  if (!window) return false;
  return within_grace(window->first, window->second, reference_ms, clock_.now_ms());
}

std::optional<Lease> LeaseEnforcer::remove_lease(ResourceType resource_type,
                                                 const ResourceId& resource_id) {
  return active_leases_->take(ResourceKey{resource_type, resource_id});
}

}  // namespace crypto_lease
