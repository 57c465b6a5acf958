// The binary record reader, on a record with every form of the encoding.
//
// Any input decodes or fails cleanly. A decoded record encodes to exactly its counted size,
// decodes again to itself and encodes again to the same bytes.
#include <cstdint>
#include <string>

#include "../platform/tests/test_record.hpp"
#include "fuzz_check.hpp"
#include "platform/binary_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::test_support::Everything;
  const auto record = platform::decode_record<Everything>(platform::ByteView(data, size));
  if (!record) {
    FUZZ_CHECK(!record.error().message.empty(), "a failure without a message");
    return 0;
  }
  const auto bytes = platform::encode_record(*record);
  FUZZ_CHECK(bytes.size() == platform::encoded_record_size(*record), "size pass and writer differ");
  FUZZ_CHECK(bytes.size() <= size, "the encoding is longer than what was read");
  const auto again = platform::decode_record<Everything>(bytes);
  FUZZ_CHECK(again.has_value(), again.error().message);
  FUZZ_CHECK(*again == *record, "decoded again to another record");
  FUZZ_CHECK(platform::encode_record(*again) == bytes, "encoded again to other bytes");
  return 0;
}
