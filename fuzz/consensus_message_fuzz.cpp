// The envelope of what validators gossip: a proposal, a vote or a view-change request, taken
// only as one whole message. Any input decodes or fails cleanly with a message; a decoded one
// encodes to bytes that decode to the same message and encode again to the same bytes.
#include <cstdint>

#include "fuzz_check.hpp"
#include "networking/validator/consensus_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using networking::validator::ConsensusMessage;
  const auto decoded = ConsensusMessage::decode(platform::ByteView(data, size));
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty(), "a failure without a message");
    return 0;
  }
  const auto bytes = decoded->encode();
  FUZZ_CHECK(bytes.size() == platform::encoded_record_size(*decoded), "encoded size differs");
  const auto again = ConsensusMessage::decode(bytes);
  FUZZ_CHECK(again.has_value(), "an encoded message does not decode");
  FUZZ_CHECK(*again == *decoded, "a message changed on its way round");
  FUZZ_CHECK(again->encode() == bytes, "a message encodes two ways");
  return 0;
}
