/*
 * Computes and checks the digest that view-change messages carry in their signature field.
 * create() hashes the fields and stamps the time, and verify() recomputes the digest from the
 * message's own fields and compares. Both use digest(), so the byte layout lives in one place.
 */
#include "networking/consensus/view_change.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace networking::consensus {

platform::Sha256Digest ViewChangeMessage::digest(std::uint64_t new_view,
                                                 const std::optional<QuorumCert>& highest_qc,
                                                 std::string_view validator_id) {
  std::uint8_t view_bytes[8];
  // Little-endian: view 1 gives the bytes 01 00 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) view_bytes[i] = static_cast<std::uint8_t>(new_view >> (8 * i));
  platform::Sha256 hash;
  hash.update(view_bytes);
  if (highest_qc) hash.update(highest_qc->block_hash);
  hash.update(platform::byte_view(validator_id));
  return hash.finish();
}

ViewChangeMessage ViewChangeMessage::create(std::uint64_t new_view,
                                            std::optional<QuorumCert> highest_qc,
                                            std::string validator_id) {
  ViewChangeMessage message;
  // The digest is computed before highest_qc and validator_id are moved into the message.
  const auto hash = digest(new_view, highest_qc, validator_id);
  message.new_view = new_view;
  message.highest_qc = std::move(highest_qc);
  message.validator_id = std::move(validator_id);
  message.signature.assign(hash.begin(), hash.end());
  message.timestamp = platform::RecordTime::now();
  return message;
}

bool ViewChangeMessage::verify() const {
  const auto expected = digest(new_view, highest_qc, validator_id);
  // The four-iterator form also compares lengths, so a truncated or padded signature fails.
  if (std::equal(signature.begin(), signature.end(), expected.begin(), expected.end())) {
    return true;
  }
  LOG_DEBUG(
      "ViewChange verify FAILED: new_view={} validator={} qc_hash_len={} sig_len={} "
      "expected_len={}",
      new_view, validator_id, highest_qc ? highest_qc->block_hash.size() : 0, signature.size(),
      expected.size());
  return false;
}

}  // namespace networking::consensus
