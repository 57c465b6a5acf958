// Lease records from outside bytes: a block's checkpoint list, and a whole lease. The same input
// is read as each. Whatever decodes must re-encode to its computed size, to exactly the bytes it
// was read from (the form has one encoding per value), and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto_lease/checkpoint.hpp"
#include "crypto_lease/lease.hpp"
#include "fuzz_check.hpp"
#include "platform/binary_record.hpp"

namespace {

template <typename Decode>
void check_round_trip(platform::ByteView input, Decode decode) {
  platform::RecordReader reader(input);
  const auto value = decode(reader);
  if (!value) {
    FUZZ_CHECK(!value.error().message.empty(), "a refusal without a reason");
    return;
  }
  const std::size_t consumed = reader.position();
  const std::vector<std::uint8_t> again = platform::encode_record(*value);
  FUZZ_CHECK(again.size() == platform::encoded_record_size(*value), "size pass and writer differ");
  FUZZ_CHECK(again.size() == consumed, "re-encoded to another length than was read");
  FUZZ_CHECK(std::equal(again.begin(), again.end(), input.begin()),
             "re-encoded to other bytes than were read");
  platform::RecordReader back_reader(again);
  const auto back = decode(back_reader);
  FUZZ_CHECK(back && *back == *value, "did not decode back to itself");
  FUZZ_CHECK(back_reader.remaining() == 0, "decoding its own encoding left bytes over");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView input(data, size);
  check_round_trip(
      input, [](platform::RecordReader& reader) { return crypto_lease::decode_checkpoints(reader); });
  check_round_trip(
      input, [](platform::RecordReader& reader) { return reader.read<crypto_lease::Lease>(); });
  return 0;
}
