// The decoders of the consensus records that validators send each other: votes, certificate
// entries, certificates, view-change messages and equivocation evidence.
//
// The first byte picks the record; the rest is its encoding. Any input decodes or fails
// cleanly with a message. A decoded record encodes to encoded_record_size bytes that decode to
// the same record and encode again to the same bytes (a time read with an offset comes back in
// UTC, so the comparison starts from the decoded record). Every check over a decoded record
// answers without failing.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "networking/consensus/equivocation.hpp"
#include "networking/consensus/quorum_cert.hpp"
#include "networking/consensus/view_change.hpp"
#include "networking/consensus/vote.hpp"
#include "platform/binary_record.hpp"

namespace {

using namespace networking::consensus;

void check_quorum_cert(const QuorumCert& cert) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, cert.signatures.size(), SIZE_MAX}) {
    const bool quorum = cert.has_quorum(n);
    const auto checked = cert.verify_signatures(n);
    FUZZ_CHECK(checked || !checked.error().empty(), "a failed check without a text");
    FUZZ_CHECK(!checked || quorum, "a certificate without quorum passed");
  }
}

void check(const CommitVote& vote) { vote.verify_signature(); }
void check(const QcSignatureEntry&) {}
void check(const QuorumCert& cert) { check_quorum_cert(cert); }
void check(const ViewChangeMessage& message) {
  const bool valid = message.verify();
  FUZZ_CHECK(!valid || message.signature.size() == 32, "a digest of another length passed");
  if (message.highest_qc) check_quorum_cert(*message.highest_qc);
}
void check(const EquivocationEvidence& evidence) {
  if (evidence.verify()) {
    FUZZ_CHECK(evidence.vote_a.block_hash != evidence.vote_b.block_hash, "one block passed");
  }
}

template <class Record>
void round_trip(platform::ByteView bytes) {
  const auto decoded = platform::decode_record<Record>(bytes);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty(), "a failure without a message");
    return;
  }
  const auto encoded = platform::encode_record(*decoded);
  FUZZ_CHECK(encoded.size() == platform::encoded_record_size(*decoded), "encoded size differs");
  const auto again = platform::decode_record<Record>(encoded);
  FUZZ_CHECK(again.has_value(), again.error().message);
  FUZZ_CHECK(*again == *decoded, "decoded again to another record");
  FUZZ_CHECK(platform::encode_record(*again) == encoded, "encoded again to other bytes");
  check(*decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const platform::ByteView bytes(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      round_trip<CommitVote>(bytes);
      break;
    case 1:
      round_trip<QcSignatureEntry>(bytes);
      break;
    case 2:
      round_trip<QuorumCert>(bytes);
      break;
    case 3:
      round_trip<ViewChangeMessage>(bytes);
      break;
    default:
      round_trip<EquivocationEvidence>(bytes);
      break;
  }
  return 0;
}
