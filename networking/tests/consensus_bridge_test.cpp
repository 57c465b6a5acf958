#include "networking/consensus_bridge.hpp"

#include <gtest/gtest.h>

#include "block_fixture.hpp"

namespace networking {
namespace {

TEST(BlockMessage, CarriesTheEncodingAndItsHashAndDecodesBackToTheBlock) {
  const Block block = test_support::full_block();
  const BlockMessage message = BlockMessage::from_block(block, "12D3KooW-proposer");
  EXPECT_EQ(message.height, 7u);
  EXPECT_EQ(message.block_bytes, test_support::full_block_fixture().bytes);
  const auto hash = block.hash();
  EXPECT_EQ(message.block_hash, std::vector<std::uint8_t>(hash.begin(), hash.end()));
  EXPECT_EQ(message.proposer_peer_id, "12D3KooW-proposer");

  const auto back = message.to_block();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, block);
  const auto rehashed = back->hash();
  EXPECT_EQ(std::vector<std::uint8_t>(rehashed.begin(), rehashed.end()), message.block_hash);
}

TEST(BlockMessage, ToBlockComparesNothingAndLeavesTheMessageIntact) {
  BlockMessage message = BlockMessage::from_block(test_support::block_at(4), "p");
  message.height = 99;
  message.block_hash = {1, 2, 3};
  const auto decoded = message.to_block();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->height, 4u);

  message.block_bytes.resize(message.block_bytes.size() - 1);
  const BlockMessage before = message;
  const auto failed = message.to_block();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, platform::DecodeErrorKind::unexpected_end);
  EXPECT_EQ(message, before);
}

}  // namespace
}  // namespace networking
