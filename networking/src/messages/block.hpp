// Chain blocks and the payload records they carry.
//
// Every record here is a plain value: copies are deep and independent. A block's identity is
// Block::hash, the SHA-256 of its binary record encoding, so the field order and form of each
// record below is part of the chain: never reorder, retype or drop a field. Only the validator
// that proposes a block fills its lists; everyone else carries them unchanged.
//
// The int64 fields are signed and int32 fields are std::int32_t; the bytes on the wire are the
// same whichever way they are read. float64 fields keep their bit pattern through encoding and
// decoding (NaN payloads, -0.0), and records compare them by bits, so two records are equal
// exactly when their encodings are.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "crypto_lease/checkpoint.hpp"
#include "platform/binary_record.hpp"
#include "platform/bytes.hpp"
#include "platform/digest.hpp"
#include "platform/record_time.hpp"

namespace networking {

// Each enum's values are its variant indices on the wire, in declaration order.
enum class CreditUpdateReason : std::uint32_t { SessionEarnings, SessionCost, Slash, Bonus };
constexpr std::uint32_t record_variant_count(CreditUpdateReason) { return 4; }

enum class FileOpType : std::uint32_t { Upload, Update, Delete };
constexpr std::uint32_t record_variant_count(FileOpType) { return 3; }

enum class ChunkUpdateOp : std::uint32_t { Add, Remove };
constexpr std::uint32_t record_variant_count(ChunkUpdateOp) { return 2; }

enum class KvOpType : std::uint32_t { Put, Delete };
constexpr std::uint32_t record_variant_count(KvOpType) { return 2; }

enum class StorageEventType : std::uint32_t {
  SynchronizerOnline,
  SynchronizerOffline,
  ReplicationStarted,
  ReplicationCompleted,
  StorageFull,
  ChunkCorrupted,
};
constexpr std::uint32_t record_variant_count(StorageEventType) { return 6; }

// Doubles compare by their bits: a NaN equals itself, -0.0 differs from 0.0.
constexpr bool same_bits(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// One session relayed through the network.
struct SessionRecord {
  std::string text_a;
  platform::RecordTime time_a;
  std::optional<platform::RecordTime> time_b;
  std::string text_b;
  std::string text_c;
  std::int64_t number_a = 0;
  std::int64_t number_b = 0;
  std::int64_t number_c = 0;
  double real_a = 0;

  static constexpr std::string_view record_name = "struct SessionRecord";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.text_a, self.time_a, self.time_b, self.text_b, self.text_c, self.number_a,
         self.number_b, self.number_c, self.real_a);
  }
  friend bool operator==(const SessionRecord& a, const SessionRecord& b) {
    const auto tie = [](const SessionRecord& r) {
      return std::tie(r.text_a, r.time_a, r.time_b, r.text_b, r.text_c, r.number_a, r.number_b,
                      r.number_c);
    };
    return same_bits(a.real_a, b.real_a) && tie(a) == tie(b);
  }
};

// A change of an account's credit.
struct CreditUpdate {
  std::string account;
  std::int64_t amount = 0;
  CreditUpdateReason reason = CreditUpdateReason::SessionEarnings;

  static constexpr std::string_view record_name = "struct CreditUpdate";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.account, self.amount, self.reason);
  }
  friend bool operator==(const CreditUpdate&, const CreditUpdate&) = default;
};

struct ReputationUpdate {
  std::string subject;
  std::int64_t number_a = 0;
  std::int64_t number_b = 0;
  std::int64_t number_c = 0;
  double real_a = 0;
  platform::RecordTime timestamp;

  static constexpr std::string_view record_name = "struct ReputationUpdate";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.subject, self.number_a, self.number_b, self.number_c, self.real_a, self.timestamp);
  }
  friend bool operator==(const ReputationUpdate& a, const ReputationUpdate& b) {
    const auto tie = [](const ReputationUpdate& r) {
      return std::tie(r.subject, r.number_a, r.number_b, r.number_c, r.timestamp);
    };
    return same_bits(a.real_a, b.real_a) && tie(a) == tie(b);
  }
};

// One chunk of a file operation.
struct ChunkManifest {
  std::vector<std::uint8_t> bytes_a;
  std::int32_t number_a = 0;
  std::int64_t number_b = 0;
  std::vector<std::string> texts;

  static constexpr std::string_view record_name = "struct ChunkManifest";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.bytes_a, self.number_a, self.number_b, self.texts);
  }
  friend bool operator==(const ChunkManifest&, const ChunkManifest&) = default;
};

struct FileOperation {
  FileOpType op = FileOpType::Upload;
  std::string text_a;
  std::string text_b;
  std::int32_t number_a = 0;
  std::int64_t number_b = 0;
  std::vector<ChunkManifest> chunks;
  platform::RecordTime timestamp;
  std::optional<std::string> text_c;

  static constexpr std::string_view record_name = "struct FileOperation";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.op, self.text_a, self.text_b, self.number_a, self.number_b, self.chunks,
         self.timestamp, self.text_c);
  }
  friend bool operator==(const FileOperation&, const FileOperation&) = default;
};

// Where a storage chunk lives.
struct ChunkLocationUpdate {
  std::vector<std::uint8_t> bytes_a;
  std::string text_a;
  ChunkUpdateOp op = ChunkUpdateOp::Add;
  platform::RecordTime timestamp;

  static constexpr std::string_view record_name = "struct ChunkLocationUpdate";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.bytes_a, self.text_a, self.op, self.timestamp);
  }
  friend bool operator==(const ChunkLocationUpdate&, const ChunkLocationUpdate&) = default;
};

struct KvOperation {
  std::string text_a;
  std::string text_b;
  KvOpType op = KvOpType::Put;
  std::optional<std::string> text_c;
  std::optional<std::vector<std::uint8_t>> bytes_a;
  platform::RecordTime timestamp;

  static constexpr std::string_view record_name = "struct KvOperation";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.text_a, self.text_b, self.op, self.text_c, self.bytes_a, self.timestamp);
  }
  friend bool operator==(const KvOperation&, const KvOperation&) = default;
};

struct StorageEvent {
  StorageEventType event_type = StorageEventType::SynchronizerOnline;
  std::string text_a;
  std::string text_b;
  platform::RecordTime timestamp;

  static constexpr std::string_view record_name = "struct StorageEvent";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.event_type, self.text_a, self.text_b, self.timestamp);
  }
  friend bool operator==(const StorageEvent&, const StorageEvent&) = default;
};

// A software release put to the validators. Inside a block a release is identified by
// `version` together with `manifest_sha256`.
struct ReleaseUpdate {
  // Log lines print it after "v".
  std::string version;
  // SHA-256 of the release manifest.
  std::array<std::uint8_t, 32> manifest_sha256{};
  std::string text_a;
  std::int32_t number_a = 0;
  bool breaking = false;
  std::int64_t number_b = 0;
  // Id of the validator that proposed the release.
  std::string proposer;
  std::int64_t number_c = 0;

  static constexpr std::string_view record_name = "struct ReleaseUpdate";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.version, self.manifest_sha256, self.text_a, self.number_a, self.breaking,
         self.number_b, self.proposer, self.number_c);
  }
  friend bool operator==(const ReleaseUpdate&, const ReleaseUpdate&) = default;
};

struct Block {
  std::uint64_t height = 0;
  // The consensus view the block was proposed in.
  std::uint64_t view = 0;
  // When the proposer made it.
  platform::RecordTime timestamp;
  // Block::hash of the block at height - 1; the engine decides what it accepts here.
  std::vector<std::uint8_t> prev_hash;
  std::vector<SessionRecord> session_records;
  std::vector<CreditUpdate> credit_updates;
  std::vector<ReputationUpdate> reputation_updates;
  std::vector<FileOperation> file_operations;
  std::vector<ChunkLocationUpdate> chunk_location_updates;
  std::vector<KvOperation> kv_operations;
  std::vector<StorageEvent> storage_events;
  // Lease events, in the lease library's record.
  std::vector<crypto_lease::LeaseCheckpoint> lease_checkpoints;
  // Software releases proposed for authorization.
  std::vector<ReleaseUpdate> release_updates;

  static constexpr std::string_view record_name = "struct Block";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.height, self.view, self.timestamp, self.prev_hash, self.session_records,
         self.credit_updates, self.reputation_updates, self.file_operations,
         self.chunk_location_updates, self.kv_operations, self.storage_events,
         self.lease_checkpoints, self.release_updates);
  }

  // The exact length of encode(), computed without writing.
  std::size_t encoded_size() const;
  // The binary record encoding, in one allocation of exactly encoded_size() bytes. Total:
  // every block has an encoding (record times cannot leave years 0000 to 9999).
  std::vector<std::uint8_t> encode() const;
  // The block at the front of `bytes`; what follows it is not looked at. Fails, keeping
  // nothing, on input that ends early, a bool or option marker other than 0 or 1, an enum
  // index at or above its number of variants, a text that is not UTF-8 or a time text that is
  // not an RFC 3339 date-time. A time with an offset is read as the same instant in UTC.
  static platform::DecodeResult<Block> decode(platform::ByteView bytes);

  // SHA-256 of encode(). The block's identity: two blocks are the same block exactly when their
  // encodings are equal, so a block decoded from bytes that were not in the canonical form (a
  // time with an offset) hashes as it re-encodes, never as it arrived.
  platform::Sha256Digest hash() const;

  friend bool operator==(const Block&, const Block&) = default;
};

}  // namespace networking
