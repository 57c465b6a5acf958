// View change: a validator's request to move to a new view, with the highest certificate it
// knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "networking/consensus/quorum_cert.hpp"
#include "platform/binary_record.hpp"
#include "platform/digest.hpp"
#include "platform/record_time.hpp"

namespace networking::consensus {

// A plain value. Its `signature` is a digest, not a signature: SHA-256 over new_view (u64
// little-endian), the certificate's block hash (nothing without one) and the UTF-8 of
// validator_id. No key enters it, so it shows that a message is intact, not who sent it;
// whoever counts a message for its validator_id checks first that the peer that delivered it
// is bound to that validator.
struct ViewChangeMessage {
  // The view the sender asks to move to.
  std::uint64_t new_view = 0;
  // The highest certificate the sender knows.
  std::optional<QuorumCert> highest_qc;
  std::string validator_id;
  // The digest; 32 bytes when made by create().
  std::vector<std::uint8_t> signature;
  // When the message was made.
  platform::RecordTime timestamp;

  // A message stamped now, with its digest.
  static ViewChangeMessage create(std::uint64_t new_view, std::optional<QuorumCert> highest_qc,
                                  std::string validator_id);

  static platform::Sha256Digest digest(std::uint64_t new_view,
                                       const std::optional<QuorumCert>& highest_qc,
                                       std::string_view validator_id);

  // Whether `signature` is exactly the digest of the message's own fields; a mismatch logs a
  // DEBUG line with the lengths involved.
  bool verify() const;

  std::vector<std::uint8_t> encode() const { return platform::encode_record(*this); }
  static platform::DecodeResult<ViewChangeMessage> decode(platform::ByteView bytes) {
    return platform::decode_record<ViewChangeMessage>(bytes);
  }

  static constexpr std::string_view record_name = "struct ViewChangeMessage";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.new_view, self.highest_qc, self.validator_id, self.signature, self.timestamp);
  }
  friend bool operator==(const ViewChangeMessage&, const ViewChangeMessage&) = default;
};

// The message that announces a new view; it carries nothing yet.
struct NewViewMessage {
  static constexpr std::string_view record_name = "struct NewViewMessage";
  template <class Self, class Sink>
  static void record_fields(Self&, Sink& sink) {
    sink();
  }
  friend bool operator==(const NewViewMessage&, const NewViewMessage&) = default;
};

}  // namespace networking::consensus
