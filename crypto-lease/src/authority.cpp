#include "crypto_lease/authority.hpp"

namespace crypto_lease {

namespace {

// Why a duration and terms for a resource of `type` are refused, or nothing when they are granted.
// Only the cap that belongs to the type is checked; the other is carried as given.
std::optional<LeaseError> refuse_terms(ResourceType type, std::uint64_t duration_ms,
                                       const LeaseTerms& terms) {
  if (duration_ms < kMinLeaseDurationMs) {
    return LeaseError::invalid_terms("Duration must be at least 1 second");
  }
  if (duration_ms > kMaxLeaseDurationMs) {
    return LeaseError::invalid_terms("Duration cannot exceed 7 days");
  }
  switch (type) {
    case ResourceType::ATU:
      if (terms.max_runtime_ms && *terms.max_runtime_ms > kMaxAtuRuntimeMs) {
        return LeaseError::invalid_terms("ATU runtime cannot exceed 24 hours");
      }
      break;
    case ResourceType::Object:
      if (terms.max_state_bytes && *terms.max_state_bytes > kMaxObjectStateBytes) {
        return LeaseError::invalid_terms("Object state cannot exceed 1GB");
      }
      break;
  }
  return std::nullopt;
}

}  // namespace

LeaseAuthority::LeaseAuthority(std::string authority_id, LeaseClock clock)
    : authority_id_(std::move(authority_id)), clock_(std::move(clock)) {}

LeaseResult<Lease> LeaseAuthority::grant_lease(ResourceType resource_type,
                                               const ResourceId& resource_id, std::string holder,
                                               std::uint64_t duration_ms,
                                               std::uint64_t grace_period_ms, LeaseTerms terms,
                                               const platform::Ed25519SigningKey& key) {
  const ResourceKey resource{resource_type, resource_id};
  if (active_leases_.contains(resource)) return LeaseError(LeaseErrorKind::ResourceAlreadyLeased);
  if (auto refusal = refuse_terms(resource_type, duration_ms, terms)) return std::move(*refusal);

  Lease lease = Lease::sign(Lease::create(resource_type, resource_id, std::move(holder),
                                          authority_id_, duration_ms, grace_period_ms, terms,
                                          clock_),
                            key);
  LeaseCheckpoint granted{lease.lease_id, {LeaseEvent::Granted{lease.expires_at_ms}},
                          resource_type, resource_id, lease.holder, now_ms()};
  checkpoints_.push_back(granted);
  active_leases_.emplace(resource, std::move(granted));
  return lease;
}

LeaseResult<std::uint64_t> LeaseAuthority::renew_lease(ResourceType resource_type,
                                                       const ResourceId& resource_id,
                                                       std::uint64_t extension_ms) {
  const auto it = active_leases_.find(ResourceKey{resource_type, resource_id});
  if (it == active_leases_.end()) return LeaseError(LeaseErrorKind::NoLeaseFound);
  LeaseCheckpoint& entry = it->second;
  // Index entries are only ever Granted checkpoints.
  auto& granted = std::get<LeaseEvent::Granted>(entry.event.value);
  granted.expires_at_ms = saturating_add(granted.expires_at_ms, extension_ms);
  checkpoints_.push_back(LeaseCheckpoint{entry.lease_id,
                                         {LeaseEvent::Renewed{granted.expires_at_ms}},
                                         resource_type,
                                         resource_id,
                                         entry.holder,
                                         now_ms()});
  return granted.expires_at_ms;
}

LeaseResult<void> LeaseAuthority::expire_lease(ResourceType resource_type,
                                               const ResourceId& resource_id) {
  return remove_lease(resource_type, resource_id, {LeaseEvent::Expired{}});
}

LeaseResult<void> LeaseAuthority::revoke_lease(ResourceType resource_type,
                                               const ResourceId& resource_id, std::string reason) {
  return remove_lease(resource_type, resource_id, {LeaseEvent::Revoked{std::move(reason)}});
}

LeaseResult<void> LeaseAuthority::remove_lease(ResourceType resource_type,
                                               const ResourceId& resource_id, LeaseEvent event) {
  auto node = active_leases_.extract(ResourceKey{resource_type, resource_id});
  if (node.empty()) return LeaseError(LeaseErrorKind::NoLeaseFound);
  LeaseCheckpoint& removed = node.mapped();
  checkpoints_.push_back(LeaseCheckpoint{removed.lease_id, std::move(event), resource_type,
                                         resource_id, std::move(removed.holder), now_ms()});
  return {};
}

std::vector<LeaseCheckpoint> LeaseAuthority::cleanup_expired(std::uint64_t now_ms) {
  std::vector<LeaseCheckpoint> expired;
  for (auto it = active_leases_.begin(); it != active_leases_.end();) {
    LeaseCheckpoint& entry = it->second;
    if (std::get<LeaseEvent::Granted>(entry.event.value).expires_at_ms > now_ms) {
      ++it;
      continue;
    }
    expired.push_back(LeaseCheckpoint{entry.lease_id, {LeaseEvent::Expired{}},
                                      entry.resource_type, entry.resource_id,
                                      std::move(entry.holder), static_cast<std::int64_t>(now_ms)});
    it = active_leases_.erase(it);
  }
  return expired;
}

bool LeaseAuthority::is_resource_leased(ResourceType resource_type,
                                        const ResourceId& resource_id) const {
  return active_leases_.contains(ResourceKey{resource_type, resource_id});
}

}  // namespace crypto_lease
