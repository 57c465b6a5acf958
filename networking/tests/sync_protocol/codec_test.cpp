#include "networking/sync_protocol/codec.hpp"

#include <gtest/gtest.h>

#include "../block_fixture.hpp"
#include "platform/text_codec.hpp"

namespace networking::sync_protocol {
namespace {

using test_support::hex_bytes;

std::string hex_of(const SyncMessage& message) {
  const auto encoded = codec::encode(message);
  EXPECT_TRUE(encoded);
  return platform::hex_encode(**encoded);
}

TEST(SyncCodec, RequestsAndAnswersHaveTheirFixedLayout) {
  EXPECT_EQ(hex_of({SyncMessage::GetStatus{}}), "00000000");
  EXPECT_EQ(hex_of({BlockRangeRequest(1, 50)}),
            "02000000" "0100000000000000" "3200000000000000");
  EXPECT_EQ(hex_of({StatusResponse{9, {0xAA, 0xBB}, {}, "id"}}),
            "01000000" "0900000000000000" "0200000000000000aabb" "0000000000000000"
            "02000000000000006964");
  EXPECT_EQ(hex_of({BlockRangeResponse{}}),
            "03000000" "0000000000000000" "0000000000000000" "0000000000000000" "00");
  BlockMessage block;
  block.height = 5;
  block.block_hash = {1};
  block.block_bytes = {2, 3};
  block.proposer_peer_id = "p";
  EXPECT_EQ(hex_of({BlockRangeResponse{5, 6, {block}, true}}),
            "03000000" "0500000000000000" "0600000000000000" "0100000000000000"
            "0500000000000000" "010000000000000001" "02000000000000000203" "010000000000000070"
            "01");
}

TEST(SyncCodec, SizesFollowTheirFormulas) {
  const StatusResponse status{1, std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(7, 2),
                              "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5"};
  EXPECT_EQ(codec::encode({status}).value()->size(),
            4 + 8 + (8 + 32) + (8 + 7) + (8 + status.peer_id.size()));
  EXPECT_EQ(codec::encode({BlockRangeRequest(0, 0)}).value()->size(), 20u);
  EXPECT_EQ(codec::encode({BlockRangeResponse{}}).value()->size(), 29u);

  BlockRangeResponse range;
  std::size_t blocks_size = 0;
  for (std::uint64_t height = 1; height <= 3; ++height) {
    range.blocks.push_back(BlockMessage::from_block(test_support::block_at(height), "peer"));
    blocks_size += 8 + (8 + 32) + (8 + range.blocks.back().block_bytes.size()) + (8 + 4);
  }
  EXPECT_EQ(codec::encode({range}).value()->size(), 4 + 8 + 8 + 8 + blocks_size + 1);
}

TEST(SyncCodec, EveryMessageDecodesToItself) {
  BlockRangeResponse range{3, 4, {BlockMessage::from_block(test_support::full_block(), "p")}, true};
  const SyncMessage messages[] = {
      {SyncMessage::GetStatus{}},
      {StatusResponse{7, {1, 2}, {3}, "peer"}},
      {BlockRangeRequest(3, 4)},
      {range},
  };
  for (const auto& message : messages) {
    const auto encoded = codec::encode(message);
    ASSERT_TRUE(encoded);
    const auto decoded = codec::decode(**encoded);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, message) << debug_string(message);
  }
}

TEST(SyncCodec, BytesAfterAMessageAreIgnored) {
  const auto decoded = codec::decode(hex_bytes("00000000 0400000002ff"));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_TRUE(std::holds_alternative<SyncMessage::GetStatus>(decoded->value));
}

TEST(SyncCodec, RefusedInputIsInvalidDataWithTheDecodersMessage) {
  struct Case {
    std::string_view what;
    std::string_view hex;
    std::string_view message_part;
  };
  const Case cases[] = {
      {"variant index 4", "04000000", "expected variant index 0 <= i < 4"},
      {"variant index in the high byte", "00000001", "expected variant index 0 <= i < 4"},
      {"empty input", "", "unexpected end of input"},
      {"short index", "000000", "unexpected end of input"},
      {"range request cut short", "02000000 0100000000000000 32", "unexpected end of input"},
      {"has_more 2",
       "03000000 0000000000000000 0000000000000000 0000000000000000 02",
       "struct BlockRangeResponse: invalid bool byte 2"},
      {"peer id not UTF-8",
       "01000000 0000000000000000 0000000000000000 0000000000000000 0100000000000000 c0",
       "struct StatusResponse: invalid UTF-8"},
      {"proposer peer id not UTF-8",
       "03000000 0000000000000000 0000000000000000 0100000000000000"
       "  0000000000000000 0000000000000000 0000000000000000 0100000000000000 ff 00",
       "struct BlockMessage: invalid UTF-8"},
      {"a block count beyond the input",
       "03000000 0000000000000000 0000000000000000 0000000000000001 00",
       "unexpected end of input"},
  };
  for (const auto& c : cases) {
    const auto decoded = codec::decode(hex_bytes(c.hex));
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().kind, codec::IoError::Kind::invalid_data) << c.what;
    EXPECT_NE(decoded.error().message.find(c.message_part), std::string::npos)
        << c.what << ": " << decoded.error().message;
  }
}

}  // namespace
}  // namespace networking::sync_protocol
