// The block decoder.
//
// Whatever decodes re-encodes to bytes of the computed size that decode to the same block and
// encode to themselves again, and the block's hash is SHA-256 of that encoding.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "networking/messages/block.hpp"
#include "platform/digest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto block = networking::Block::decode(platform::ByteView(data, size));
  if (!block) {
    FUZZ_CHECK(!block.error().message.empty(), "a refusal without a message");
    return 0;
  }
  const auto encoded = block->encode();
  FUZZ_CHECK(encoded.size() == block->encoded_size(), "encoded size");
  const auto again = networking::Block::decode(encoded);
  FUZZ_CHECK(again.has_value(), again ? std::string() : again.error().message);
  FUZZ_CHECK(*again == *block, "decode of the encoding differs");
  FUZZ_CHECK(again->encode() == encoded, "encoding is not stable");
  FUZZ_CHECK(block->hash() == platform::sha256(encoded), "hash is not SHA-256 of the encoding");
  return 0;
}
