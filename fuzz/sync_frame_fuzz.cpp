// The sync protocol's inbound side: one length-prefixed frame under the request cap, decoded
// as a sync message.
//
// A frame is taken only within the cap and the bytes there are; a decoded message encodes to
// a record of the size we compute for it, which decodes to the same message.
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/libp2p/frame_reader.hpp"
#include "networking/p2p/sync_codec.hpp"

using networking::libp2p::FramePeek;
using networking::libp2p::peek_frame;
using networking::libp2p::RecordFormat;
using networking::sync_protocol::SyncMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const FramePeek frame = peek_frame(input, networking::p2p::kMaxSyncRequestBytes);
  if (frame.status != FramePeek::Status::frame) return 0;
  FUZZ_CHECK(frame.body_length <= networking::p2p::kMaxSyncRequestBytes, "a frame above the cap");
  FUZZ_CHECK(frame.prefix_length + frame.body_length <= input.size(), "a frame beyond the bytes");
  const auto message = RecordFormat<SyncMessage>::decode(input.subspan(frame.prefix_length, frame.body_length));
  if (!message) return 0;
  std::vector<std::uint8_t> again;
  RecordFormat<SyncMessage>::encode(*message, again);
  FUZZ_CHECK(again.size() == networking::p2p::encoded_size(*message), "the computed size is not the record's");
  const auto back = RecordFormat<SyncMessage>::decode(again);
  FUZZ_CHECK(back && *back == *message, "the record does not read back");
  return 0;
}
