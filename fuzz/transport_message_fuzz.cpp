// The transport message decoder.
//
// Any input decodes or fails cleanly. A decoded message encodes to exactly 24 + P + T bytes,
// decodes again to itself and encodes again to the same bytes.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "networking/transport_hierarchy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using networking::TransportMessage;
  const auto message = TransportMessage::decode(platform::ByteView(data, size));
  if (!message) {
    FUZZ_CHECK(!message.error().message.empty(), "a failure without a message");
    return 0;
  }
  const auto bytes = message->encode();
  FUZZ_CHECK(bytes.size() == message->encoded_size(), "encoded size differs");
  FUZZ_CHECK(bytes.size() ==
                 24 + message->payload.size() + message->timestamp.to_string().size(),
             "not 24 + P + T bytes");
  const auto again = TransportMessage::decode(bytes);
  FUZZ_CHECK(again.has_value(), again.error().message);
  FUZZ_CHECK(*again == *message, "decoded again to another message");
  FUZZ_CHECK(again->encode() == bytes, "encoded again to other bytes");
  return 0;
}
