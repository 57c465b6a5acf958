#include "crypto_lease/lease.hpp"

#include "platform/binary_record.hpp"
#include "platform/blake3.hpp"
#include "platform/error.hpp"

namespace crypto_lease {

namespace {

// The signed fields of a lease in their signed order, read from the lease in place.
struct SigningData {
  const Lease& lease;

  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    const Lease& l = self.lease;
    sink(l.lease_id, l.resource_type, l.resource_id, l.holder, l.issuer, l.issued_at_ms,
         l.expires_at_ms, l.grace_period_ms, l.terms.terms_flag, l.terms.max_state_bytes,
         l.terms.max_runtime_ms);
  }
};

}  // namespace

std::size_t ResourceKeyHash::operator()(const ResourceKey& key) const noexcept {
  const std::string_view id(reinterpret_cast<const char*>(key.id.data()), key.id.size());
  return std::hash<std::string_view>{}(id) ^ static_cast<std::size_t>(key.type);
}

std::uint64_t LeaseClock::to_lease_ms(TimePoint time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch < TimePoint::duration::zero()) platform::fatal("System time before UNIX epoch");
  // Truncating a non-negative duration is whole seconds x 1000 + nanoseconds / 10^6.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

Lease Lease::create(ResourceType resource_type, const ResourceId& resource_id, std::string holder,
                    std::string issuer, std::uint64_t duration_ms, std::uint64_t grace_period_ms,
                    LeaseTerms terms, const LeaseClock& clock) {
  Lease lease;
  lease.issued_at_ms = clock.now_ms();
  lease.expires_at_ms = saturating_add(lease.issued_at_ms, duration_ms);
  lease.lease_id =
      compute_lease_id(resource_type, resource_id, holder, issuer, lease.issued_at_ms);
  lease.terms = terms;
  lease.holder = std::move(holder);
  lease.issuer = std::move(issuer);
  lease.resource_id = resource_id;
  lease.grace_period_ms = grace_period_ms;
  lease.resource_type = resource_type;
  return lease;
}

Lease Lease::sign(Lease lease, const platform::Ed25519SigningKey& key) {
  lease.signature = key.sign(lease.signing_bytes());
  return lease;
}

std::vector<std::uint8_t> Lease::signing_bytes() const {
  return platform::encode_record(SigningData{*this});
}

LeaseResult<void> Lease::verify(const platform::Ed25519VerifyingKey& key) const {
  if (key.verify(signing_bytes(), signature)) return {};
  return LeaseError::signature_failure(std::string(platform::kSignatureDoesNotVerify));
}

bool Lease::is_expired(const LeaseClock& clock) const { return clock.now_ms() >= expires_at_ms; }

bool Lease::is_within_grace(std::uint64_t reference_ms, const LeaseClock& clock) const {
  // The clock is read either way, so a clock before 1970 stops the process whatever the
  // reference says.
  const std::uint64_t now = clock.now_ms();
  return within_grace(expires_at_ms, grace_period_ms, reference_ms, now);
}

LeaseId compute_lease_id(ResourceType resource_type, const ResourceId& resource_id,
                         std::string_view holder, std::string_view issuer,
                         std::uint64_t issued_at_ms) {
  const auto type_byte = static_cast<std::uint8_t>(resource_type);
  std::array<std::uint8_t, 8> issued{};
  for (std::size_t i = 0; i < issued.size(); ++i) {
    issued[i] = static_cast<std::uint8_t>(issued_at_ms >> (8 * i));
  }
  platform::Blake3Hasher hasher;
  hasher.update(platform::ByteView(&type_byte, 1))
      .update(resource_id)
      .update(platform::byte_view(holder))
      .update(platform::byte_view(issuer))
      .update(issued);
  return hasher.finalize();
}

}  // namespace crypto_lease
