// Quorum certificates: the signatures of enough validators for one block, and the quorum rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "networking/consensus/vote.hpp"
#include "platform/binary_record.hpp"
#include "platform/ed25519.hpp"
#include "platform/record_time.hpp"

namespace networking::consensus {

// Signatures needed among n validators: n itself for 0 and 1, otherwise half of n rounded up
// and at least 2. Half, not two thirds: every validator must compute the same number.
constexpr std::size_t quorum_size(std::size_t validator_count) noexcept {
  if (validator_count <= 1) return validator_count;
  const std::size_t half = validator_count / 2 + validator_count % 2;  // (n + 1) / 2, no overflow
  return half < 2 ? 2 : half;
}

// One signer inside a certificate.
struct QcSignatureEntry {
  std::string validator_id;
  platform::Ed25519PublicKey public_key{};
  // The signer's vote signature.
  platform::Ed25519Signature signature{};

  static constexpr std::string_view record_name = "struct QcSignatureEntry";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.validator_id, self.public_key, self.signature);
  }
  friend bool operator==(const QcSignatureEntry&, const QcSignatureEntry&) = default;
};

// Success, or the text of the first failed check.
using CheckResult = boost::system::result<void, std::string>;

// The certificate for one block. Entry i is valid when its signature verifies under its key
// over the signing message of the certificate's chain_id, height, view and block_hash with the
// entry's validator_id: the message that validator signed when it voted. A plain value.
struct QuorumCert {
  std::vector<std::uint8_t> chain_id;
  std::vector<std::uint8_t> block_hash;
  // One per signer, in the order of the votes the certificate was formed from.
  std::vector<QcSignatureEntry> signatures;
  std::uint64_t height = 0;
  std::uint64_t view = 0;
  // When the certificate was formed.
  platform::RecordTime timestamp;

  // A certificate from (voter id, vote) pairs, or nothing when the list is empty or the votes
  // disagree on height, view or block hash (a WARN line). Entries take the pair's id, not the
  // vote's own; the votes' chain ids and signatures are not looked at.
  static std::optional<QuorumCert> from_votes(
      std::span<const std::pair<std::string, CommitVote>> votes,
      std::vector<std::uint8_t> chain_id);

  // At least quorum_size(validator_count) entries, duplicates or not.
  bool has_quorum(std::size_t validator_count) const noexcept {
    return signatures.size() >= quorum_size(validator_count);
  }

  // Whether the certificate holds quorum_size(validator_count) distinct signers with valid
  // signatures. Checks the count, then every id for a duplicate, then every signature, and
  // reports the first failure:
  //   "Insufficient signatures: {entries} < {required} required"
  //   "Duplicate signer detected: {id}"
  //   "Invalid public key for {id}" / "Invalid signature from {id}"
  // Signers are not matched against any validator list: membership is the caller's check.
  // Logs nothing.
  CheckResult verify_signatures(std::size_t validator_count) const;
  // The same check and the same result, for a caller that has already verified some of the
  // signatures: entry i with checked[i] set carries a signature known to verify under its key
  // over this certificate's signing message for its id, and is not verified again. Missing
  // flags count as unset.
  CheckResult verify_signatures(std::size_t validator_count, const std::vector<bool>& checked) const;

  std::vector<std::uint8_t> encode() const { return platform::encode_record(*this); }
  static platform::DecodeResult<QuorumCert> decode(platform::ByteView bytes) {
    return platform::decode_record<QuorumCert>(bytes);
  }

  static constexpr std::string_view record_name = "struct QuorumCert";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.chain_id, self.block_hash, self.signatures, self.height, self.view, self.timestamp);
  }
  friend bool operator==(const QuorumCert&, const QuorumCert&) = default;
};

}  // namespace networking::consensus
