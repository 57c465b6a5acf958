// Leases: one holder's use of one resource for a window of time, issued and signed by a
// validator acting as lease authority and checked by anyone who knows its verifying key.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_lease/lease_error.hpp"
#include "platform/ed25519.hpp"

namespace crypto_lease {

using ResourceId = std::array<std::uint8_t, 32>;
using LeaseId = std::array<std::uint8_t, 32>;

// The kind of a leased resource. Records carry its index as a u32, the lease id as one byte.
enum class ResourceType : std::uint32_t {
  Object = 0,  // a stored object's state; its terms may cap the state size
  ATU = 1,     // a runtime unit; its terms may cap the runtime
};
constexpr std::uint32_t record_variant_count(ResourceType) { return 2; }

// One resource: the same id under Object and under ATU names two different resources.
struct ResourceKey {
  ResourceType type = ResourceType::Object;
  ResourceId id{};
  friend bool operator==(const ResourceKey&, const ResourceKey&) = default;
};

struct ResourceKeyHash {
  std::size_t operator()(const ResourceKey& key) const noexcept;
};

// Lease times are u64 milliseconds since the Unix epoch. A sum of a time and a duration stops at
// the largest time instead of wrapping round to the epoch: a wrapped expiry would put a lease
// granted for "forever" in the past.
constexpr std::uint64_t saturating_add(std::uint64_t time, std::uint64_t duration) noexcept {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  return duration > kLast - time ? kLast : time + duration;
}

// Whether work begun at `reference_ms` under a lease expiring at `expires_at_ms` may still go on
// at `now_ms`: it began before the expiry, and the grace period after the expiry has not run out.
constexpr bool within_grace(std::uint64_t expires_at_ms, std::uint64_t grace_period_ms,
                            std::uint64_t reference_ms, std::uint64_t now_ms) noexcept {
  return reference_ms < expires_at_ms && now_ms < saturating_add(expires_at_ms, grace_period_ms);
}

// The UTC clock that lease times are read from: the system clock unless another source is handed
// in (a driver's own clock, or a test's hand-set one). A copyable handle; the authority and the
// enforcer keep one each. The enforcer reads it from many threads at once, so a source must be
// safe to call concurrently.
class LeaseClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Source = std::function<TimePoint()>;

  LeaseClock() = default;
  explicit LeaseClock(Source source) : source_(std::move(source)) {}

  TimePoint now() const { return source_ ? source_() : std::chrono::system_clock::now(); }
  // Whole seconds since the epoch x 1000 + the sub-second nanoseconds / 10^6. A clock before
  // 1970 has no lease time: the process stops with "System time before UNIX epoch".
  std::uint64_t now_ms() const { return to_lease_ms(now()); }

  static std::uint64_t to_lease_ms(TimePoint time);

 private:
  Source source_;
};

struct LeaseTerms {
  // Cap on an Object lease's state size; the authority grants at most 1 GiB.
  std::optional<std::uint64_t> max_state_bytes;
  // Cap on an ATU lease's runtime; the authority grants at most 24 hours.
  std::optional<std::uint64_t> max_runtime_ms;
  // Signed with the lease and carried as given; nothing here reads it.
  bool terms_flag = false;

  static constexpr std::string_view record_name = "struct LeaseTerms";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.max_state_bytes, self.max_runtime_ms, self.terms_flag);
  }
  friend bool operator==(const LeaseTerms&, const LeaseTerms&) = default;
};

// A lease is a plain value; copies are independent. Its binary record form (fields in the order
// below) is for tools and tests: leases travel as values, and a signature covers signing_bytes()
// rather than this form.
struct Lease {
  LeaseTerms terms;
  std::string holder;
  // The validator id of the authority that issued the lease; the enforcer finds its key by it.
  std::string issuer;
  LeaseId lease_id{};
  ResourceId resource_id{};
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  // After the expiry, work begun before it may go on for this long.
  std::uint64_t grace_period_ms = 0;
  // Over signing_bytes(); all zero until signed.
  platform::Ed25519Signature signature{};
  ResourceType resource_type = ResourceType::Object;

  // An unsigned lease issued now (the clock is read once), expiring `duration_ms` later (at the
  // largest time when the sum would pass it). The arguments are not checked here: the authority
  // decides what it grants.
  static Lease create(ResourceType resource_type, const ResourceId& resource_id, std::string holder,
                      std::string issuer, std::uint64_t duration_ms, std::uint64_t grace_period_ms,
                      LeaseTerms terms, const LeaseClock& clock = {});

  // `lease` with its signature made by `key` over its signing bytes.
  static Lease sign(Lease lease, const platform::Ed25519SigningKey& key);

  // The bytes a signature covers: every field but the signature, 111 bytes plus the lengths of
  // holder and issuer plus 8 for each cap that is present.
  std::vector<std::uint8_t> signing_bytes() const;
  static constexpr std::size_t kSigningBytesBase = 111;

  // Checks the signature alone: expiry, issuer and terms are for the enforcer and the authority.
  LeaseResult<void> verify(const platform::Ed25519VerifyingKey& key) const;

  // True from expires_at_ms on.
  bool is_expired(const LeaseClock& clock = {}) const;
  // True when work begun at `reference_ms` started before the expiry and the grace period has
  // not yet run out.
  bool is_within_grace(std::uint64_t reference_ms, const LeaseClock& clock = {}) const;

  static constexpr std::string_view record_name = "struct Lease";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.terms, self.holder, self.issuer, self.lease_id, self.resource_id, self.issued_at_ms,
         self.expires_at_ms, self.grace_period_ms, self.signature, self.resource_type);
  }
  friend bool operator==(const Lease&, const Lease&) = default;
};

// BLAKE3 over the resource type's index as one byte, the resource id, the holder's and the
// issuer's UTF-8 bytes and issued_at_ms as 8 little-endian bytes, end to end with nothing between
// them. Without separators, holder "ab" with issuer "c" has the id of holder "a" with issuer
// "bc"; the ids already stored rest on this form, so it stays.
LeaseId compute_lease_id(ResourceType resource_type, const ResourceId& resource_id,
                         std::string_view holder, std::string_view issuer,
                         std::uint64_t issued_at_ms);

}  // namespace crypto_lease
