#include "networking/validator_sync.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <rocksdb/db.h>

#include "block_fixture.hpp"
#include "temp_dir.hpp"

namespace networking {
namespace {

using sync_protocol::BlockRangeRequest;
using sync_protocol::BlockRangeResponse;
using sync_protocol::StatusResponse;
using sync_protocol::SyncMessage;
using test_support::block_at;

constexpr std::uint64_t kMaxRequestHeight = std::numeric_limits<std::uint64_t>::max();

class ValidatorSyncTest : public ::testing::Test {
 protected:
  ValidatorSyncTest() : store_(BlockStore::open(dir_.path() / "chain", "12D3KooW-us").value()) {}

  void store(std::initializer_list<std::uint64_t> heights) {
    for (const auto height : heights) ASSERT_TRUE(store_.put_block(height, block_at(height)));
  }

  SyncMessage ask(const SyncMessage& request, std::size_t cap = sync_protocol::codec::kMaxSyncResponseBytes) {
    const auto answer = ValidatorSync(store_, cap).handle_sync_request(request);
    if (!answer) throw std::runtime_error("no answer");
    const auto encoded = sync_protocol::codec::encode(*answer);
    EXPECT_LE((*encoded)->size(), cap);
    return *answer;
  }

  BlockRangeResponse range(std::uint64_t from, std::uint64_t to,
                           std::size_t cap = sync_protocol::codec::kMaxSyncResponseBytes) {
    BlockRangeRequest request;  // as a peer sent it, not clamped
    request.from_height = from;
    request.to_height = to;
    return std::get<BlockRangeResponse>(ask({request}, cap).value);
  }

  test_support::TempDir dir_;
  BlockStore store_;
};

std::vector<std::uint64_t> heights_of(const BlockRangeResponse& response) {
  std::vector<std::uint64_t> heights;
  for (const auto& block : response.blocks) heights.push_back(block.height);
  return heights;
}

std::vector<std::uint8_t> hash_bytes(const Block& block) {
  const auto hash = block.hash();
  return {hash.begin(), hash.end()};
}

TEST_F(ValidatorSyncTest, StatusGivesTheHeightTheHeadAndGenesisHashesAndOurPeerId) {
  EXPECT_EQ(std::get<StatusResponse>(ask({SyncMessage::GetStatus{}}).value),
            (StatusResponse{0, {}, {}, "12D3KooW-us"}));

  store({0, 1, 3});
  ASSERT_TRUE(store_.set_genesis_hash(hash_bytes(block_at(0))));
  EXPECT_EQ(std::get<StatusResponse>(ask({SyncMessage::GetStatus{}}).value),
            (StatusResponse{3, hash_bytes(block_at(3)), hash_bytes(block_at(0)), "12D3KooW-us"}));

  // A head that does not decode has no hash to give.
  const auto status = store_.db()->db().Put(rocksdb::WriteOptions(), store_.db()->family("blocks"),
                                            std::string("\0\0\0\0\0\0\0\x03", 8), "junk");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(std::get<StatusResponse>(ask({SyncMessage::GetStatus{}}).value).head_hash,
            std::vector<std::uint8_t>{});
}

TEST_F(ValidatorSyncTest, ARangeIsCutToFiftyHeightsAndSaysSo) {
  for (std::uint64_t height = 0; height < 60; ++height) store({height});
  struct Case {
    std::uint64_t from, to;
    std::uint64_t answered_to;
    std::size_t blocks;
    bool has_more;
  };
  const Case cases[] = {
      {0, 1000, 49, 50, true},  {0, kMaxRequestHeight, 49, 50, true},  {10, 20, 20, 11, false},
      {10, 59, 59, 50, false},  {10, 60, 59, 50, true},   {55, 200, 104, 5, true},
      {59, 59, 59, 1, false},   {70, 80, 80, 0, false},   {kMaxRequestHeight - 5, kMaxRequestHeight, kMaxRequestHeight, 0, false},
      {5, 2, 2, 0, false},      {kMaxRequestHeight, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto answer = range(c.from, c.to);
    EXPECT_EQ(answer.from_height, c.from) << c.from << ".." << c.to;
    EXPECT_EQ(answer.to_height, c.answered_to) << c.from << ".." << c.to;
    EXPECT_EQ(answer.blocks.size(), c.blocks) << c.from << ".." << c.to;
    EXPECT_EQ(answer.has_more, c.has_more) << c.from << ".." << c.to;
    if (!answer.blocks.empty()) {
      EXPECT_EQ(answer.blocks.front().height, c.from);
    }
  }
}

TEST_F(ValidatorSyncTest, AnAnswerStaysWithinTheResponseCap) {
  store({1, 2, 5, 6});
  const std::size_t empty = sync_protocol::codec::encode({BlockRangeResponse{}}).value()->size();
  const std::size_t one =
      platform::encoded_record_size(BlockMessage::from_block(block_at(1), "12D3KooW-us"));
  struct Case {
    std::size_t cap;
    std::uint64_t answered_to;
    std::vector<std::uint64_t> heights;
    bool has_more;
  };
  const Case cases[] = {
      {empty + 4 * one, 9, {1, 2, 5, 6}, false},
      {empty + 4 * one - 1, 5, {1, 2, 5}, true},
      {empty + 2 * one, 4, {1, 2}, true},  // up to the height below the first block left out
      {empty + one, 1, {1}, true},
      {empty + one - 1, 1, {}, true},  // no block fits: the first height, nothing in it
      {empty, 1, {}, true},
  };
  for (const auto& c : cases) {
    const auto answer = range(1, 9, c.cap);
    EXPECT_EQ(answer.from_height, 1u) << c.cap;
    EXPECT_EQ(answer.to_height, c.answered_to) << c.cap;
    EXPECT_EQ(heights_of(answer), c.heights) << c.cap;
    EXPECT_EQ(answer.has_more, c.has_more) << c.cap;
  }
}

TEST_F(ValidatorSyncTest, AnswersAreNotAnswered) {
  store({1});
  const ValidatorSync sync(store_);
  EXPECT_FALSE(sync.handle_sync_request({StatusResponse{1, {}, {}, "them"}}));
  EXPECT_FALSE(sync.handle_sync_request({BlockRangeResponse{1, 1, {}, false}}));
}

}  // namespace
}  // namespace networking
