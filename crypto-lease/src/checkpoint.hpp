// Lease checkpoints: one record per event in a lease's life (grant, renewal, expiry,
// revocation). The authority logs them and chain blocks carry lists of them, so their binary
// record form is part of every block hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto_lease/lease.hpp"
#include "platform/binary_record.hpp"

namespace crypto_lease {

// The events of a lease, each with its one field. They stand at namespace scope so that their
// default member initializers are usable inside LeaseEvent; use them as LeaseEvent::Granted.
namespace lease_event {

// The lease was granted and expires at this time.
struct Granted {
  std::uint64_t expires_at_ms = 0;
  static constexpr std::string_view record_name = "struct variant LeaseEvent::Granted";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.expires_at_ms);
  }
  friend bool operator==(const Granted&, const Granted&) = default;
};

// The lease was revoked for this reason.
struct Revoked {
  std::string reason;
  static constexpr std::string_view record_name = "struct variant LeaseEvent::Revoked";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.reason);
  }
  friend bool operator==(const Revoked&, const Revoked&) = default;
};

// The lease ended by expiry.
struct Expired {
  friend bool operator==(const Expired&, const Expired&) = default;
};

// The lease was extended to this expiry.
struct Renewed {
  std::uint64_t new_expires_at_ms = 0;
  static constexpr std::string_view record_name = "struct variant LeaseEvent::Renewed";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.new_expires_at_ms);
  }
  friend bool operator==(const Renewed&, const Renewed&) = default;
};

}  // namespace lease_event

// What happened to a lease. Encoded as the u32 index of the alternative, then its field.
struct LeaseEvent {
  using Granted = lease_event::Granted;
  using Revoked = lease_event::Revoked;
  using Expired = lease_event::Expired;
  using Renewed = lease_event::Renewed;

  std::variant<Granted, Revoked, Expired, Renewed> value;

  static constexpr std::string_view record_name = "enum LeaseEvent";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.value);
  }
  friend bool operator==(const LeaseEvent&, const LeaseEvent&) = default;
};

// A plain value, copied with the blocks that carry it. Encoded as its fields in order: 96 bytes
// plus the holder for Granted and Renewed, plus the reason as well for Revoked, 88 plus the
// holder for Expired.
struct LeaseCheckpoint {
  LeaseId lease_id{};
  LeaseEvent event;
  ResourceType resource_type = ResourceType::Object;
  ResourceId resource_id{};
  std::string holder;
  // When the event was recorded, ms since the Unix epoch.
  std::int64_t timestamp_ms = 0;

  static constexpr std::string_view record_name = "struct LeaseCheckpoint";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.lease_id, self.event, self.resource_type, self.resource_id, self.holder,
         self.timestamp_ms);
  }
  friend bool operator==(const LeaseCheckpoint&, const LeaseCheckpoint&) = default;
};

// A decoded list reserves room for at most this many checkpoints before their bytes have been
// read; the codec's byte bound gives it as long as a checkpoint takes at least 128 bytes.
inline constexpr std::size_t kMaxCheckpointReserve = 8192;
static_assert(platform::kMaxListReserveBytes / sizeof(LeaseCheckpoint) <= kMaxCheckpointReserve);

std::size_t encoded_checkpoint_size(const LeaseCheckpoint& checkpoint);

// Encoding cannot fail. The list form is a u64 count and the checkpoints end to end.
std::vector<std::uint8_t> encode_checkpoint(const LeaseCheckpoint& checkpoint);
void encode_checkpoint_into(std::vector<std::uint8_t>& out, const LeaseCheckpoint& checkpoint);
std::vector<std::uint8_t> encode_checkpoints(const std::vector<LeaseCheckpoint>& checkpoints);
void encode_checkpoints_into(std::vector<std::uint8_t>& out,
                             const std::vector<LeaseCheckpoint>& checkpoints);

// A list from the reader's position: all of its checkpoints, or the first failure and none of
// them. On success the reader stands just after the last checkpoint.
platform::DecodeResult<std::vector<LeaseCheckpoint>> decode_checkpoints(
    platform::RecordReader& reader);
// A list from the front of `bytes`; bytes after it are not looked at.
platform::DecodeResult<std::vector<LeaseCheckpoint>> decode_checkpoints(platform::ByteView bytes);

}  // namespace crypto_lease
