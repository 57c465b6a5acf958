// The side that honours leases: it trusts the verifying keys of the validators that issue them,
// accepts a signed lease after checking its issuer, signature and expiry (allowing for clock skew
// between nodes), keeps the accepted lease of each resource and answers whether a resource may
// be used now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto_lease/lease.hpp"
#include "crypto_lease/lease_error.hpp"
#include "platform/ed25519.hpp"
#include "platform/sharded_map.hpp"

namespace crypto_lease {

// Every member is safe from any thread at once; each map operation locks only the shard it
// touches, and no lock is held when a call returns. Copies of the maps' handles are shared by
// whoever holds them.
class LeaseEnforcer {
 public:
  using LeaseMap = platform::ShardedMap<ResourceKey, Lease, ResourceKeyHash>;
  using KeyMap = platform::ShardedMap<std::string, platform::Ed25519VerifyingKey>;

  static constexpr std::uint64_t kDefaultClockSkewToleranceMs = 5'000;

  explicit LeaseEnforcer(LeaseClock clock = {});
  static LeaseEnforcer with_clock_skew_tolerance(std::uint64_t tolerance_ms, LeaseClock clock = {});

  // Trusts leases issued by `validator_id` and signed with `key`, replacing an earlier key.
  void add_validator_key(std::string validator_id, platform::Ed25519VerifyingKey key);

  // Checks, in order, that the issuer is known (UnknownValidator), that its key verifies the
  // signature (SignatureFailure) and that the clock is before the expiry plus the tolerance
  // (LeaseExpired); then stores the lease for its resource, replacing any stored one. The
  // issuer's key entry stays locked for reading while the lease is verified and stored, so a key
  // replaced meanwhile waits until the lease it no longer vouches for is in place. Nothing else is
  // checked: not the grant time, not the terms.
  LeaseResult<void> accept_lease(Lease lease);

  // A copy of the stored lease while the clock is before its expiry (no tolerance here), else
  // NoLeaseFound or LeaseExpired.
  LeaseResult<Lease> check_authority(ResourceType resource_type,
                                     const ResourceId& resource_id) const;

  // Whether work begun at `reference_ms` may still go on under the stored lease: it began before
  // the expiry and the grace period has not run out. False without a stored lease.
  bool check_grace_window(ResourceType resource_type, const ResourceId& resource_id,
                          std::uint64_t reference_ms) const;

  // Removes and returns the stored lease, or nothing.
  std::optional<Lease> remove_lease(ResourceType resource_type, const ResourceId& resource_id);

  std::size_t active_lease_count() const { return active_leases_->size(); }

  std::uint64_t clock_skew_tolerance_ms() const noexcept { return clock_skew_tolerance_ms_; }

 private:
  LeaseEnforcer(LeaseClock clock, std::uint64_t tolerance_ms);

  std::shared_ptr<LeaseMap> active_leases_;
  std::shared_ptr<KeyMap> validator_keys_;
  std::uint64_t clock_skew_tolerance_ms_;
  LeaseClock clock_;
};

}  // namespace crypto_lease
