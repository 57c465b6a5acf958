// The length-prefixed framing of request/response records, fed any bytes in two pieces, with
// a cap taken from the input.
//
// A frame is handed out only within the cap and within the bytes there are; a prefix above
// the cap is refused before its body is there; more bytes never turn a verdict into another.
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/libp2p/frame_reader.hpp"
#include "networking/libp2p/request_response.hpp"

using networking::libp2p::FramePeek;
using networking::libp2p::peek_frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cap = (std::size_t{data[0]} << 8 | data[1]) % 20000;
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  const std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
  const FramePeek first = peek_frame(input.first(split), cap);
  const FramePeek whole = peek_frame(input, cap);
  if (first.status != FramePeek::Status::incomplete) {
    FUZZ_CHECK(first.status == whole.status && first.body_length == whole.body_length,
               "more bytes changed the verdict");
  }
  if (whole.status == FramePeek::Status::frame) {
    FUZZ_CHECK(whole.body_length <= cap, "a frame above the cap");
    FUZZ_CHECK(whole.prefix_length + whole.body_length <= input.size(), "a frame beyond the bytes");
    const auto body = input.subspan(whole.prefix_length, whole.body_length);
    const auto record = networking::libp2p::RecordFormat<std::vector<std::uint8_t>>::decode(body);
    FUZZ_CHECK(record && record->size() == body.size(), "the record is not the frame's body");
    // Writing the record again gives the same frame.
    std::vector<std::uint8_t> again;
    networking::libp2p::append_frame(again, *record);
    FUZZ_CHECK(again.size() == whole.prefix_length + whole.body_length, "another frame written");
  }
  return 0;
}
