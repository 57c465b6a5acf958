// The buffer of blocks ahead of the chain: how far ahead and how many it keeps, and the replay
// of the next height.
#include "networking/consensus/block_buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine_fixture.hpp"

namespace networking::consensus {
namespace {

using consensus_test::make_block;
using consensus_test::zero_hash;

// The largest height, so the cases below also test the rule at the top of the range, where
// committed + kMaxBufferAhead is the largest value.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

TEST(BlockBufferRules, HowFarAheadABlockMayBe) {
  struct Case {
    std::uint64_t height;
    std::uint64_t committed;
    bool too_far;
  };
  // A height up to committed + kMaxBufferAhead is kept and one more is too far. With 5 committed,
  // 5 + kMaxBufferAhead is kept and 6 + kMaxBufferAhead is refused.
  for (const Case& c : std::vector<Case>{
           {7, 5, false},
           {5 + kMaxBufferAhead, 5, false},  // the last height kept
           {6 + kMaxBufferAhead, 5, true},
           {kTop, 0, true},
           {kTop, kTop - kMaxBufferAhead, false},
       }) {
    EXPECT_EQ(too_far_ahead(c.height, c.committed), c.too_far)
        << c.height << " over " << c.committed;
  }
}

TEST(BlockBufferRules, WhatBecomesOfABlockOffered) {
  struct Case {
    std::uint64_t height;
    std::uint64_t committed;
    std::size_t held;
    BufferOutcome outcome;
  };
  // Buffered while fewer than kMaxBufferedBlocks are held and Full at that count. Reached once the
  // committed height is at least height - 1, as with 7 over 6 or over 9, whatever is held.
  for (const Case& c : std::vector<Case>{
           {7, 5, 0, BufferOutcome::Buffered},
           {7, 5, kMaxBufferedBlocks - 1, BufferOutcome::Buffered},
           {7, 5, kMaxBufferedBlocks, BufferOutcome::Full},
           // The chain reached the height below it meanwhile: taken at once, full or not.
           {7, 6, kMaxBufferedBlocks, BufferOutcome::Reached},
           {7, 9, 0, BufferOutcome::Reached},
       }) {
    EXPECT_EQ(buffer_outcome(c.height, c.committed, c.held), c.outcome)
        << c.height << " over " << c.committed << " with " << c.held << " held";
  }
}

// Same height and tag give the same hash, as the expectation on the two val-a blocks at height 7
// shows.
SharedBlock block_at(std::uint64_t height, std::string_view tag) {
  return SharedBlock::make(make_block(height, 0, zero_hash(), tag));
}

TEST(BlockBuffer, TheNextHeightComesOutInArrivalOrderAndThePassedOnesAreDropped) {
  BlockBuffer buffer;
  std::atomic<std::uint64_t> committed{5};
  struct Offer {
    std::uint64_t height;
    const char* proposer;
  };
  // Heights 7, 8 and 9 over 5 committed, with a duplicate val-a block at 7; all five must be kept.
  for (const Offer& offer : std::vector<Offer>{
           {7, "val-a"}, {8, "val-b"}, {7, "val-c"}, {9, "val-a"}, {7, "val-a"}}) {
    SharedBlock block = block_at(offer.height, offer.proposer);
    EXPECT_EQ(buffer.put(block, offer.proposer, committed), BufferOutcome::Buffered);
    // When put keeps a block it moves it out of the caller's SharedBlock, leaving that handle
    // empty.
    EXPECT_FALSE(block.block) << "a kept block is moved in";
  }
  EXPECT_EQ(buffer.count(), 5u);

  // Nothing waits for height 6.
  auto [at, none] = buffer.take_next(committed);
  EXPECT_EQ(at, 5u);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(buffer.count(), 5u);

  committed = 6;
  auto [at_six, next] = buffer.take_next(committed);
  EXPECT_EQ(at_six, 6u);
  // The three height-7 blocks come out in arrival order; 8 and 9 stay.
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].proposer, "val-a");
  EXPECT_EQ(next[1].proposer, "val-c");
  EXPECT_EQ(next[2].proposer, "val-a");
  EXPECT_EQ(next[0].block.hash, next[2].block.hash);  // the same block twice is kept twice
  EXPECT_EQ(buffer.count(), 2u);

  // The chain reached 8 without a replay (catch-up): 8 is dropped, 9 comes out.
  committed = 8;
  // Heights at or below the committed 8 are dropped, and the block at 9 comes out.
  auto [at_eight, ninth] = buffer.take_next(committed);
  ASSERT_EQ(ninth.size(), 1u);
  EXPECT_EQ(ninth[0].block->height, 9u);
  EXPECT_EQ(buffer.count(), 0u);
}

TEST(BlockBuffer, ABlockTheChainHasReachedIsLeftToTheCaller) {
  BlockBuffer buffer;
  std::atomic<std::uint64_t> committed{6};
  SharedBlock block = block_at(7, "x");
  // A Reached block is not moved in, so the caller still holds it and the buffer stays empty.
  EXPECT_EQ(buffer.put(block, "val-a", committed), BufferOutcome::Reached);
  EXPECT_TRUE(block.block);
  EXPECT_EQ(buffer.count(), 0u);
}

TEST(BlockBuffer, DropThroughForgetsEveryHeightUpToIt) {
  BlockBuffer buffer;
  std::atomic<std::uint64_t> committed{0};
  for (std::uint64_t height : {3, 4, 4, 5, 9}) {
    SharedBlock block = block_at(height, std::to_string(height));
    buffer.put(block, "val-a", committed);
  }
  // Removes 3, 4 and 4, leaving 5 and 9; kTop then removes everything.
  buffer.drop_through(4);
  EXPECT_EQ(buffer.count(), 2u);
  buffer.drop_through(kTop);
  EXPECT_EQ(buffer.count(), 0u);
}

}  // namespace
}  // namespace networking::consensus
