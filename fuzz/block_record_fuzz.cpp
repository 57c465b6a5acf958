// The block decoder.
//
// Whatever decodes re-encodes to bytes of the computed size that decode to the same block and
// encode to themselves again, and the block's hash is SHA-256 of that encoding. The skim
// refuses exactly what the decoder refuses, with the same message, and input it finds canonical
// with nothing left over is its own re-encoding.
#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/messages/block.hpp"
#include "platform/binary_record.hpp"
#include "platform/digest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto block = networking::Block::decode(platform::ByteView(data, size));
  platform::RecordReader skimmer(platform::ByteView(data, size));
  const bool skimmed = skimmer.skim<networking::Block>();
  if (!block) {
    FUZZ_CHECK(!block.error().message.empty(), "a refusal without a message");
    FUZZ_CHECK(!skimmed, "the skim passes what the decoder refuses");
    FUZZ_CHECK(skimmer.take_error().message == block.error().message, "another refusal");
    return 0;
  }
  FUZZ_CHECK(skimmed, skimmer.take_error().message);
  const auto encoded = block->encode();
  if (skimmer.canonical() && skimmer.remaining() == 0) {
    FUZZ_CHECK(encoded == std::vector<std::uint8_t>(data, data + size),
               "canonical input is not its own encoding");
  }
  FUZZ_CHECK(!(encoded.size() == size && std::equal(encoded.begin(), encoded.end(), data)) ||
                 skimmer.canonical(),
             "the encoder's own bytes are not canonical");
  FUZZ_CHECK(encoded.size() == block->encoded_size(), "encoded size");
  const auto again = networking::Block::decode(encoded);
  FUZZ_CHECK(again.has_value(), again ? std::string() : again.error().message);
  FUZZ_CHECK(*again == *block, "decode of the encoding differs");
  FUZZ_CHECK(again->encode() == encoded, "encoding is not stable");
  FUZZ_CHECK(block->hash() == platform::sha256(encoded), "hash is not SHA-256 of the encoding");
  return 0;
}
