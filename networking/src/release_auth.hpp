// Checks a node runs before it adopts a software release: the manifest is the one the release
// names, the validator set authorized the release, and enough peers already run a breaking
// release. Pure checks over their arguments: no state, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/system/result.hpp>

#include "networking/consensus/quorum_cert.hpp"
#include "networking/messages/block.hpp"
#include "networking/messages/validator_info.hpp"
#include "platform/bytes.hpp"

namespace networking::release_auth {

inline constexpr std::string_view kLogTarget = "networking::release_auth";

// Why a release was refused. to_string() gives the display text.
struct ReleaseAuthError {
  // "Insufficient QC signatures for release authorization: {got} < {required} ({fraction x 100}%
  // required)", the percentage as the shortest decimal that reads back as the same double.
  // No member initializers: a nested type with them is not yet default-constructible where the
  // variant below needs it. The variant value-initializes it, so a default error is all zeros.
  struct InsufficientSignatures {
    std::uint64_t got;
    std::uint64_t required;
    double fraction;
    friend bool operator==(const InsufficientSignatures& a, const InsufficientSignatures& b) {
      return a.got == b.got && a.required == b.required && same_bits(a.fraction, b.fraction);
    }
  };
  // "Invalid QC signature: {error}"
  struct InvalidQcSignature {
    std::string error;
    friend bool operator==(const InvalidQcSignature&, const InvalidQcSignature&) = default;
  };
  // "Release proposer is not block leader: expected {expected} got {got}"
  struct ProposerNotLeader {
    std::string expected;
    std::string got;
    friend bool operator==(const ProposerNotLeader&, const ProposerNotLeader&) = default;
  };
  // "Release v{version} not found in block {height}"
  struct ReleaseNotInBlock {
    std::string version;
    std::uint64_t height = 0;
    friend bool operator==(const ReleaseNotInBlock&, const ReleaseNotInBlock&) = default;
  };
  // "Block hash does not match QC block_hash"
  struct BlockHashMismatch {
    friend bool operator==(const BlockHashMismatch&, const BlockHashMismatch&) = default;
  };
  // "Manifest SHA256 mismatch: expected {hex} got {hex}", all 32 bytes of each.
  struct ManifestMismatch {
    std::array<std::uint8_t, 32> expected{};
    std::array<std::uint8_t, 32> got{};
    friend bool operator==(const ManifestMismatch&, const ManifestMismatch&) = default;
  };

  std::variant<InsufficientSignatures, InvalidQcSignature, ProposerNotLeader, ReleaseNotInBlock,
               BlockHashMismatch, ManifestMismatch>
      value;

  std::string to_string() const;
  friend bool operator==(const ReleaseAuthError&, const ReleaseAuthError&) = default;
};

std::ostream& operator<<(std::ostream& out, const ReleaseAuthError& error);

using ReleaseAuthResult = boost::system::result<void, ReleaseAuthError>;

// ReleaseAuthResult::value() on an error throws platform::Error with the display text.
[[noreturn]] void throw_exception_from_error(const ReleaseAuthError& error,
                                             const boost::source_location& location);

// Whether SHA-256 of `manifest` is the release's manifest_sha256 (INFO on success, WARN and
// ManifestMismatch otherwise).
ReleaseAuthResult verify_manifest_hash(platform::ByteView manifest, const ReleaseUpdate& release);

// Whether the release was authorized by `validators` (in their list order, which the leader
// rule indexes): `certificate` certifies `block`, the block carries the release (same version
// and manifest hash), the certificate carries valid signatures of at least fraction x n of the
// listed validators (rounded up) and of quorum_size(n) of them, and the release's proposer is
// the block's leader, validators[(height + view) mod n]. The first failed check logs a WARN
// line and is returned.
//
// A certificate entry counts only for a listed validator: its validator_id is the id of a list
// entry (or a non-empty prefix of the text_b of exactly one entry) and its public_key is that
// entry's 32 key_bytes. Each validator counts once, and the signatures are checked on the
// counted entries alone, so callers must fill key_bytes. An empty list has no leader and is
// refused with ProposerNotLeader (expected "").
ReleaseAuthResult verify_release_authorization(const ReleaseUpdate& release, const Block& block,
                                               const consensus::QuorumCert& certificate,
                                               std::span<const ValidatorInfo> validators,
                                               double fraction);

// Whether the release may be adopted now: always for a release that is not breaking; for a
// breaking one, when at least 67% of the reported peer versions (one per peer) are exactly its
// version. No reports means not yet.
bool check_breaking_change_adoption(
    const ReleaseUpdate& release,
    const std::unordered_map<std::string, std::string>& reported_versions);

}  // namespace networking::release_auth
