#include "synchronizer_node/transport_server/frame_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace synchronizer_node::transport_server {
namespace {

struct HeaderCase {
  FrameKind kind;
  std::size_t size;
  std::vector<std::uint8_t> bytes;
};

TEST(FrameHeader, UsesTheShortestLengthForm) {
  const std::vector<HeaderCase> cases = {
      {FrameKind::text, 0, {0x81, 0}},
      {FrameKind::text, 125, {0x81, 125}},
      {FrameKind::text, 126, {0x81, 126, 0, 126}},
      {FrameKind::text, 65535, {0x81, 126, 0xFF, 0xFF}},
      {FrameKind::text, 65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {FrameKind::text, 0x0102030405060708, {0x81, 127, 1, 2, 3, 4, 5, 6, 7, 8}},
      {FrameKind::ping, 1, {0x89, 1}},
  };
  for (const HeaderCase& c : cases) {
    const FrameHeader header = frame_header(c.kind, c.size);
    EXPECT_EQ(std::vector<std::uint8_t>(header.bytes.begin(), header.bytes.begin() + header.size),
              c.bytes)
        << c.size;
  }
}

// The bytes a batch still has to send, in order.
std::string unsent_bytes(FrameBatch& batch) {
  std::string out;
  for (const iovec& piece : batch.unsent()) out.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  return out;
}

std::string frame_bytes(FrameKind kind, std::string_view payload) {
  const FrameHeader header = frame_header(kind, payload.size());
  return std::string(reinterpret_cast<const char*>(header.bytes.data()), header.size) + std::string(payload);
}

// However the socket splits what it takes, what is left is the rest of the same bytes.
TEST(FrameBatch, ConsumedBytesComeOffTheFrontInAnySplit) {
  const std::string big(300, 'b');
  std::string all = frame_bytes(FrameKind::text, "first") + frame_bytes(FrameKind::ping, "") +
                    frame_bytes(FrameKind::text, big);
  for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    FrameBatch batch;
    batch.add(FrameKind::text, "first");
    batch.add(FrameKind::ping, "");
    batch.add(FrameKind::text, big);
    std::size_t taken = 0;
    while (!batch.sent()) {
      ASSERT_EQ(unsent_bytes(batch), all.substr(taken)) << step << " at " << taken;
      const std::size_t n = std::min(step, all.size() - taken);
      batch.consume(n);
      taken += n;
    }
    EXPECT_EQ(taken, all.size());
    EXPECT_TRUE(batch.unsent().empty());
  }
}

struct CutCase {
  std::size_t consumed;   // bytes sent before the cut
  std::string left;       // what the batch still sends after it
};

// Of three frames "a", "bb" and "ccc" (7, 4 and 5 bytes on the wire): a frame that has begun
// is finished, the frames after it go.
TEST(FrameBatch, KeepsOnlyTheRestOfTheFrameBegun) {
  const std::string a = frame_bytes(FrameKind::text, "aaaaa");
  const std::string b = frame_bytes(FrameKind::text, "bb");
  const std::string c = frame_bytes(FrameKind::text, "ccc");
  const std::vector<CutCase> cases = {
      {0, ""},                                  // nothing begun: nothing left
      {1, a.substr(1)},                         // inside the first header
      {2, a.substr(2)},                         // header out whole, payload not begun
      {4, a.substr(4)},                         // inside the payload
      {a.size(), ""},                           // first frame done, second not begun
      {a.size() + 1, b.substr(1)},
      {a.size() + b.size() + c.size() - 1, c.substr(c.size() - 1)},
      {a.size() + b.size() + c.size(), ""},
  };
  for (const CutCase& cut : cases) {
    FrameBatch batch;
    batch.add(FrameKind::text, "aaaaa");
    batch.add(FrameKind::text, "bb");
    batch.add(FrameKind::text, "ccc");
    batch.consume(cut.consumed);
    batch.keep_only_the_frame_begun();
    EXPECT_EQ(unsent_bytes(batch), cut.left) << cut.consumed;
  }
}

}  // namespace
}  // namespace synchronizer_node::transport_server
