/*
 * Builds quorum certificates from agreeing commit votes and checks their signatures. from_votes
 * only copies matching votes into signer entries. verify_signatures compares the entry count with
 * quorum_size, rejects repeated ids, then verifies through check_vote_signature each signature not
 * flagged as already checked.
 */
#include "networking/consensus/quorum_cert.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace networking::consensus {

std::optional<QuorumCert> QuorumCert::from_votes(
    std::span<const std::pair<std::string, CommitVote>> votes, std::vector<std::uint8_t> chain_id) {
  if (votes.empty()) return std::nullopt;
  const CommitVote& first = votes.front().second;
  // Every vote is compared with the first, and a single mismatch in height, view or hash rejects
  // the whole set, not just the odd vote.
  const bool agree = std::all_of(votes.begin(), votes.end(), [&](const auto& pair) {
    const CommitVote& vote = pair.second;
    return vote.height == first.height && vote.view == first.view &&
           vote.block_hash == first.block_hash;
  });
  if (!agree) {
    LOG_WARN("Mismatched votes in QC formation");
    return std::nullopt;
  }
  QuorumCert cert;
  cert.chain_id = std::move(chain_id);
  cert.block_hash = first.block_hash;
  cert.height = first.height;
  cert.view = first.view;
  cert.signatures.reserve(votes.size());
  // Entries keep the order of the span and take the id from the pair.
  for (const auto& [id, vote] : votes) {
    cert.signatures.push_back({id, vote.public_key, vote.signature});
  }
  cert.timestamp = platform::RecordTime::now();
  return cert;
}

CheckResult QuorumCert::verify_signatures(std::size_t validator_count) const {
  // With an empty flag list, every signature is verified.
  return verify_signatures(validator_count, {});
}

CheckResult QuorumCert::verify_signatures(std::size_t validator_count,
                                          const std::vector<bool>& checked) const {
  const std::size_t required = quorum_size(validator_count);
  // The count uses raw entries. With 4 validators the quorum is 2, so two entries with one id pass
  // here and fail the duplicate check below.
  if (signatures.size() < required) {
    return fmt::format("Insufficient signatures: {} < {} required", signatures.size(), required);
  }
  // Every id is looked at before any signature, so a duplicate is reported as such even when a
  // signature before it is bad.
  std::unordered_set<std::string_view> seen;
  // The set holds views into the entries' own strings, so no id is copied.
  seen.reserve(signatures.size());
  for (const QcSignatureEntry& entry : signatures) {
    if (!seen.insert(entry.validator_id).second) {
      return fmt::format("Duplicate signer detected: {}", entry.validator_id);
    }
  }
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const QcSignatureEntry& entry = signatures[i];
    // A flag past the end of checked counts as unset, so a short vector leaves the remaining
    // entries to be verified.
    if (i < checked.size() && checked[i]) continue;
    switch (check_vote_signature(entry.public_key, entry.signature, chain_id, height, view,
                                 block_hash, entry.validator_id)) {
      case SignatureCheck::valid:
        break;
      case SignatureCheck::invalid_key:
        return fmt::format("Invalid public key for {}", entry.validator_id);
      case SignatureCheck::invalid_signature:
        return fmt::format("Invalid signature from {}", entry.validator_id);
    }
  }
  return {};
}

}  // namespace networking::consensus
