// The validator side that grants leases: it refuses a resource that is already leased and terms
// outside fixed limits, signs what it grants, and records every grant, renewal, expiry and
// revocation as a checkpoint in an append-only log.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto_lease/checkpoint.hpp"
#include "crypto_lease/lease.hpp"
#include "crypto_lease/lease_error.hpp"
#include "platform/ed25519.hpp"

namespace crypto_lease {

// Limits on what the authority grants.
inline constexpr std::uint64_t kMinLeaseDurationMs = 1'000;
inline constexpr std::uint64_t kMaxLeaseDurationMs = 7 * 24 * 3'600'000ull;  // 7 days
inline constexpr std::uint64_t kMaxAtuRuntimeMs = 24 * 3'600'000ull;        // 24 hours
inline constexpr std::uint64_t kMaxObjectStateBytes = 1024 * 1024 * 1024ull;  // 1 GiB

// No lock inside: the caller serialises the changing operations, and the log's order is the
// order in which they ran. A refusal leaves the authority as it was.
class LeaseAuthority {
 public:
  explicit LeaseAuthority(std::string authority_id, LeaseClock clock = {});

  // A signed lease issued by this authority, or ResourceAlreadyLeased (checked before the
  // terms, and also when that lease's expiry has passed without a clean-up) or InvalidTerms.
  // Logs and indexes its Granted checkpoint.
  LeaseResult<Lease> grant_lease(ResourceType resource_type, const ResourceId& resource_id,
                                 std::string holder, std::uint64_t duration_ms,
                                 std::uint64_t grace_period_ms, LeaseTerms terms,
                                 const platform::Ed25519SigningKey& key);

  // Moves the indexed expiry by `extension_ms` (saturating, whether or not it has passed) and
  // logs a Renewed checkpoint; returns the new expiry. The holder's signed lease keeps its former
  // expiry: nothing is signed again.
  LeaseResult<std::uint64_t> renew_lease(ResourceType resource_type, const ResourceId& resource_id,
                                         std::uint64_t extension_ms);

  // Frees the resource and logs an Expired checkpoint.
  LeaseResult<void> expire_lease(ResourceType resource_type, const ResourceId& resource_id);

  // Frees the resource and logs a Revoked checkpoint with `reason`.
  LeaseResult<void> revoke_lease(ResourceType resource_type, const ResourceId& resource_id,
                                 std::string reason);

  // Frees every resource whose expiry is at most `now_ms` and returns an Expired checkpoint for
  // each, stamped `now_ms`. They are the caller's to place (in a block, say): the log is left
  // as it was.
  std::vector<LeaseCheckpoint> cleanup_expired(std::uint64_t now_ms);

  bool is_resource_leased(ResourceType resource_type, const ResourceId& resource_id) const;

  const std::string& authority_id() const noexcept { return authority_id_; }
  // The log, oldest first.
  const std::vector<LeaseCheckpoint>& checkpoints() const noexcept { return checkpoints_; }

 private:
  LeaseResult<void> remove_lease(ResourceType resource_type, const ResourceId& resource_id,
                                 LeaseEvent event);
  std::int64_t now_ms() const { return static_cast<std::int64_t>(clock_.now_ms()); }

  std::vector<LeaseCheckpoint> checkpoints_;
  std::string authority_id_;
  // The Granted checkpoint of each leased resource; renewals move its expiry.
  std::unordered_map<ResourceKey, LeaseCheckpoint, ResourceKeyHash> active_leases_;
  LeaseClock clock_;
};

}  // namespace crypto_lease
