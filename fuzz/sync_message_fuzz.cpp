// The block-sync codec.
//
// Refusals are invalid-data errors; whatever decodes re-encodes to bytes that decode to the same
// message, its text form can always be written, and the blocks it carries that decode hash as
// their re-encoding.
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_check.hpp"
#include "networking/sync_protocol/codec.hpp"
#include "platform/digest.hpp"

namespace codec = networking::sync_protocol::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = codec::decode(platform::ByteView(data, size));
  if (!message) {
    FUZZ_CHECK(message.error().kind == codec::IoError::Kind::invalid_data, message.error().message);
    return 0;
  }
  const auto encoded = codec::encode(*message);
  FUZZ_CHECK(encoded.has_value(), "encoding failed");
  const auto again = codec::decode(**encoded);
  FUZZ_CHECK(again.has_value(), again ? std::string() : again.error().message);
  FUZZ_CHECK(*again == *message, "decode of the encoding differs");

  const std::string text = networking::sync_protocol::debug_string(*message);
  FUZZ_CHECK(!text.empty(), "empty text form");

  if (const auto* range = std::get_if<networking::sync_protocol::BlockRangeResponse>(&message->value)) {
    for (const auto& carried : range->blocks) {
      const auto block = carried.to_block();
      if (!block) continue;
      FUZZ_CHECK(block->hash() == platform::sha256(block->encode()), "hash of a carried block");
    }
  }
  return 0;
}
