#include "networking/sync_protocol/messages.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace networking::sync_protocol {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

TEST(BlockRangeRequest, ClampsToFiftyHeightsWithoutOverflow) {
  struct Case {
    std::uint64_t from, to, expected_to;
  };
  const Case cases[] = {
      {100, 1000, 149},         {100, 120, 120},         {100, 149, 149},
      {100, 150, 149},          {0, 0, 0},               {10, 5, 5},
      {0, kMaxU64, 49},            {kMaxU64, kMaxU64, kMaxU64},      {kMaxU64 - 49, kMaxU64, kMaxU64},
      {kMaxU64 - 48, kMaxU64, kMaxU64},  {kMaxU64 - 50, kMaxU64, kMaxU64 - 1}, {kMaxU64, 0, 0},
  };
  for (const auto& c : cases) {
    const BlockRangeRequest request(c.from, c.to);
    EXPECT_EQ(request.from_height, c.from) << c.from << ".." << c.to;
    EXPECT_EQ(request.to_height, c.expected_to) << c.from << ".." << c.to;
  }
}

TEST(SyncMessage, TextFormsNameTheVariantAndEveryField) {
  const BlockMessage block{1, {7, 255}, {}, "p"};
  BlockRangeResponse range;
  range.from_height = 1;
  range.to_height = 2;
  range.blocks = {block, block};
  range.has_more = true;
  range.blocks[1].height = 2;
  range.blocks[1].block_bytes = {0};

  const std::pair<SyncMessage, std::string_view> cases[] = {
      {SyncMessage{SyncMessage::GetStatus{}}, "GetStatus"},
      {SyncMessage{BlockRangeRequest(1, 50)},
       "GetBlockRange(BlockRangeRequest { from_height: 1, to_height: 50 })"},
      {SyncMessage{StatusResponse{18446744073709551615u, {1, 255}, {}, "a\"b\\c\n\x1b\xff"}},
       "Status(StatusResponse { height: 18446744073709551615, head_hash: [1, 255], "
       "genesis_hash: [], peer_id: \"a\\\"b\\\\c\\n\\u{1b}\\xff\" })"},
      {SyncMessage{BlockRangeResponse{}},
       "BlockRange(BlockRangeResponse { from_height: 0, to_height: 0, blocks: [], has_more: false })"},
      {SyncMessage{range},
       "BlockRange(BlockRangeResponse { from_height: 1, to_height: 2, blocks: ["
       "BlockMessage { height: 1, block_hash: [7, 255], block_bytes: [], proposer_peer_id: \"p\" }, "
       "BlockMessage { height: 2, block_hash: [7, 255], block_bytes: [0], proposer_peer_id: \"p\" }"
       "], has_more: true })"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(debug_string(message), text);
}

}  // namespace
}  // namespace networking::sync_protocol
