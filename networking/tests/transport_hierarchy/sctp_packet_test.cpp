#include "networking/transport_hierarchy/sctp_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace networking {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One chunk: type, flags 0, the length of header and body, the body, padding to 4 bytes
// unless `pad` is false.
Bytes chunk(std::uint8_t type, const Bytes& body, bool pad = true) {
  const std::size_t length = 4 + body.size();
  Bytes out = {type, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), body.begin(), body.end());
  while (pad && out.size() % 4 != 0) out.push_back(0);
  return out;
}

// A DATA chunk's body for `stream`: TSN, stream id, sequence number, PPID, then `user` bytes.
Bytes data_body(std::uint16_t stream, std::size_t user = 4) {
  Bytes body = {0, 0, 0, 1, static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream),
                0, 0, 0, 0, 0, 53};
  body.resize(body.size() + user, 'x');
  return body;
}

// I-DATA: TSN, stream id, reserved, message id, PPID, then the user bytes.
Bytes idata_body(std::uint16_t stream) {
  Bytes body = {0, 0, 0, 1, static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream),
                0, 0, 0, 0, 0, 7, 0, 0, 0, 53, 'x'};
  return body;
}

Bytes packet(const std::vector<Bytes>& chunks) {
  Bytes out(kSctpCommonHeader, 0);
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

const Bytes kSack = chunk(3, Bytes(12, 0));
const Bytes kHeartbeat = chunk(4, Bytes(8, 1));

TEST(SctpPacket, UserDataOfAHeldStreamIsFoundAndNothingElseCounts) {
  struct Case {
    std::string name;
    Bytes bytes;
    bool expected;
  };
  // Stream 0x0102 is held; 7 is not.
  const std::vector<Case> cases = {
      {"shorter than the common header", Bytes(11, 0), false},
      {"the common header alone", packet({}), false},
      {"DATA of the held stream", packet({chunk(0, data_body(0x0102))}), true},
      {"DATA of another stream", packet({chunk(0, data_body(7))}), false},
      {"I-DATA of the held stream", packet({chunk(64, idata_body(0x0102))}), true},
      {"acknowledgement and heartbeat only", packet({kSack, kHeartbeat}), false},
      {"DATA after an acknowledgement", packet({kSack, chunk(0, data_body(0x0102))}), true},
      {"held DATA after another stream's", packet({chunk(0, data_body(7)), chunk(0, data_body(0x0102))}), true},
      {"odd length padded, then held DATA", packet({chunk(9, Bytes(1, 0)), chunk(0, data_body(0x0102))}), true},
      {"held DATA last, without its padding", packet({chunk(0, data_body(0x0102, 1), false)}), true},
      {"DATA too short for its fields", packet({chunk(0, Bytes(8, 0))}), false},
      {"reading stops at a DATA too short", packet({chunk(0, Bytes(8, 0)), chunk(0, data_body(0x0102))}), false},
      {"I-DATA too short for its fields", packet({chunk(64, data_body(0x0102, 0))}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(carries_user_data_for(c.bytes, [](std::uint16_t stream) { return stream == 0x0102; }),
              c.expected)
        << c.name;
  }
}

TEST(SctpPacket, AChunkLengthThatDoesNotFitEndsTheReading) {
  Bytes zero_length = packet({});
  zero_length.insert(zero_length.end(), {0, 0, 0, 0});  // a length of 0 would never advance
  Bytes beyond = packet({chunk(0, data_body(1))});
  beyond[kSctpCommonHeader + 3] += 4;  // four bytes more than the packet holds
  Bytes held_then_beyond = packet({chunk(0, data_body(1))});
  held_then_beyond.insert(held_then_beyond.end(), {0, 0, 0x10, 0});
  const auto held = [](std::uint16_t stream) { return stream == 1; };
  EXPECT_FALSE(carries_user_data_for(zero_length, held));
  EXPECT_FALSE(carries_user_data_for(beyond, held));
  // What came before the chunk that does not fit still counts.
  EXPECT_TRUE(carries_user_data_for(held_then_beyond, held));
}

}  // namespace
}  // namespace networking
