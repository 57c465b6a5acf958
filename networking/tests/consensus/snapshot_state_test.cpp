/*
 * Tests snapshot export and the two restore paths: restore from a snapshot state and restore from
 * persisted state. Export reports the height, the head hash, a key per configured validator, and
 * the hashes of up to the last ten held heights. Snapshot restore moves the height forward, keeps
 * the higher of the two views, and arms a prev-hash override. The override lets exactly one synced
 * block chain onto the snapshot hash and is cleared once that block is applied. Restoring
 * persisted state can load one block at the given height. Both restores do nothing at height 0.
 */
#include "networking/consensus/snapshot_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"
#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"
#include "test_support/captured_log.hpp"

namespace networking::consensus_test {
namespace {

using consensus::hex8;
using consensus::SnapshotState;

std::vector<std::pair<std::uint64_t, platform::Sha256Digest>> hashes_of(
    const std::vector<Block>& blocks, std::uint64_t from, std::uint64_t to) {
  std::vector<std::pair<std::uint64_t, platform::Sha256Digest>> out;
  for (std::uint64_t height = from; height <= to; ++height) {
    // Indexing with height - 1 assumes blocks[0] is height 1, as with chain_of, so `from` must be
    // at least 1.
    out.emplace_back(height, blocks[height - 1].hash());
  }
  return out;
}

TEST(ExportStateForSnapshot, FreshEngine) {
  EngineFixture f;
  const SnapshotState state = f.engine->export_state_for_snapshot();
  // Every configured validator appears with an empty key even though none was registered. No block
  // is held, so the head hash and the recent list are empty.
  EXPECT_EQ(state, (SnapshotState{0, 0, {}, {{"val-a", {}}, {"val-b", {}}, {"val-c", {}}}, {}}));
}

TEST(ExportStateForSnapshot, KeysAndTheLastTenHeights) {
  EngineFixture f;
  const auto chain = chain_of(25);
  // Blocks held at 3, 4 and 5 only: the window 0..5 has three.
  f.engine->restore_from_persisted_state(2, 0, std::nullopt);
  // Height 3's block points at the zero hash, because restoring at height 2 left no block to chain
  // from.
  f.catch_up({make_block(3, 0, zero_hash())});
  const Block four = make_block(4, 0, hash_bytes(make_block(3, 0, zero_hash())));
  f.catch_up({four, make_block(5, 0, hash_bytes(four))});
  const auto key_b = key_for("val-b").verifying_key();
  f.engine->register_validator_pubkey("val-b", key_b);
  // A key for an id outside the validator list is left out of the export. The export lists only
  // configured validators, in their order.
  f.engine->register_validator_pubkey("not-listed", key_for("x").verifying_key());

  SnapshotState state = f.engine->export_state_for_snapshot();
  EXPECT_EQ(state.height, 5u);
  EXPECT_EQ(state.head_hash, make_block(5, 0, hash_bytes(four)).hash());
  EXPECT_EQ(state.validator_keys, (std::vector<std::pair<std::string, platform::Ed25519PublicKey>>{
                                      {"val-a", {}}, {"val-b", key_b}, {"val-c", {}}}));
  ASSERT_EQ(state.recent_block_hashes.size(), 3u);
  EXPECT_EQ(state.recent_block_hashes[0].first, 3u);
  EXPECT_EQ(state.recent_block_hashes[2].first, 5u);

  EngineFixture full;
  full.catch_up(chain);
  state = full.engine->export_state_for_snapshot();
  EXPECT_EQ(state.height, 25u);
  // 25 blocks give the ten heights 16..25.
  EXPECT_EQ(state.recent_block_hashes, hashes_of(chain, 16, 25));
  EXPECT_EQ(state.head_hash, chain[24].hash());

  EngineFixture nine;  // the window starts at 0 without wrapping below it
  nine.catch_up({chain.begin(), chain.begin() + 9});
  // Nine blocks give heights 1..9. There is no block at 0, so the window ends up short rather than
  // reaching below zero.
  EXPECT_EQ(nine.engine->export_state_for_snapshot().recent_block_hashes, hashes_of(chain, 1, 9));
}

TEST(RestoreFromSnapshotState, ArmsTheOverrideAndKeepsAHigherView) {
  EngineFixture f;
  // Into an engine at view 7 (val-c leads height 1 in view 7).
  f.engine->apply_external_block(make_block(1, 7, zero_hash()), "val-c");
  ASSERT_EQ(f.engine->get_current_view(), 7u);
  const std::vector<std::uint8_t> snapshot_hash(32, 0x5A);
  platform::log::CapturedLog log("networking::consensus=info");
  f.clock.advance(std::chrono::seconds(9));
  f.engine->restore_from_snapshot_state(100, 3, snapshot_hash);

  EXPECT_EQ(f.engine->get_current_height(), 100u);
  // The view stays at 7 because the restore keeps the higher of the current view and the given 3.
  EXPECT_EQ(f.engine->get_current_view(), 7u);
  EXPECT_EQ(f.engine->get_prev_hash_override(), std::make_pair(std::uint64_t{100}, snapshot_hash));
  const auto liveness = f.engine->get_liveness_metrics();
  EXPECT_EQ(liveness.last_commit_height, 100u);
  EXPECT_EQ(liveness.last_commit_view, 3u);  // as given, though the view stayed at 7
  EXPECT_EQ(f.engine->get_last_progress(), f.clock.now());
  // A snapshot restore stores no block. Only the hash is kept, through the override.
  EXPECT_EQ(f.engine->get_finalized_blocks_count(), 0u);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "SNAPSHOT RESTORE: Restoring from snapshot at height=100 view=3 "
                "block_hash=5a5a5a5a5a5a5a5a",
                "SNAPSHOT RESTORE: Set prev_hash override for height 100 hash=5a5a5a5a5a5a5a5a",
                "SNAPSHOT RESTORE: Complete. Consensus ready at height=100 view=3 (prev_hash "
                "override set)",
            }));
}

TEST(RestoreFromSnapshotState, TheOverrideCarriesOneCatchUpBlock) {
  EngineFixture f;
  const std::vector<std::uint8_t> snapshot_hash = {0xDE, 0xAD};  // any length is taken
  f.engine->restore_from_snapshot_state(100, 3, snapshot_hash);
  // From view 0 the given view 3 is higher, so it is taken.
  EXPECT_EQ(f.engine->get_current_view(), 3u);

  // A refused block leaves the override armed.
  const Block wrong = make_block(101, 3, zero_hash());
  // Its prev hash is the zero hash, not the override hash, so the block is refused.
  ASSERT_FALSE(f.engine->apply_synced_block_no_vote(wrong));
  EXPECT_TRUE(f.engine->get_prev_hash_override());

  platform::log::CapturedLog log("networking::consensus=info");
  const Block next = make_block(101, 3, snapshot_hash);
  ASSERT_TRUE(f.engine->apply_synced_block_no_vote(next));
  // The override is used for one block only. After a successful apply it is cleared, and later
  // blocks verify against the held chain.
  EXPECT_FALSE(f.engine->get_prev_hash_override());
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "SNAPSHOT OVERRIDE (catchup): Using override hash for height 100 prev_hash "
          "verification",
          "SNAPSHOT OVERRIDE (catchup): Cleared after successful block apply",
          "CATCHUP: Applied historical block height=101 hash=" + hex8(next.hash()) + " (no vote)",
      }));
  // From here on the chain continues from the block it holds.
  ASSERT_TRUE(f.engine->apply_synced_block_no_vote(make_block(102, 3, hash_bytes(next))));
}

TEST(RestoreFromSnapshotState, HeightZeroChangesNothing) {
  EngineFixture f;
  platform::log::CapturedLog log("networking::consensus=info");
  f.clock.advance(std::chrono::seconds(1));
  // Both restore paths return early at height 0, even with a nonzero view or a stored block.
  f.engine->restore_from_snapshot_state(0, 9, zero_hash());
  f.engine->restore_from_persisted_state(0, 9, make_block(0, 0, zero_hash()));
  EXPECT_EQ(f.engine->get_current_view(), 0u);
  EXPECT_FALSE(f.engine->get_prev_hash_override());
  EXPECT_EQ(f.engine->get_finalized_blocks_count(), 0u);
  // The clock moved 1s, and last progress was not stamped, so nothing was restored.
  EXPECT_NE(f.engine->get_last_progress(), f.clock.now());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "SNAPSHOT RESTORE: No persisted state (height=0), starting fresh",
                                "STATE RECOVERY: No persisted state (height=0), starting fresh",
                            }));
}

TEST(RestoreFromPersistedState, KeepsTheHighestBlockUnderTheGivenHeight) {
  EngineFixture f;
  platform::log::CapturedLog log("networking::consensus=info");
  // The block's own height is 41, but the restore stores it under the given height 42.
  const Block stored = make_block(41, 2, zero_hash(), "stored");  // its own height says 41
  f.engine->restore_from_persisted_state(42, 5, stored);
  EXPECT_EQ(f.engine->get_current_height(), 42u);
  EXPECT_EQ(f.engine->get_current_view(), 5u);
  EXPECT_EQ(f.engine->get_block(42), stored);
  // Nothing is stored at the block's own height.
  EXPECT_FALSE(f.engine->get_block(41));
  EXPECT_FALSE(f.engine->get_prev_hash_override());
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "STATE RECOVERY: Restoring consensus from persisted state height=42 view=5",
                "STATE RECOVERY: View advanced from 0 to 5",
                "STATE RECOVERY: Loaded highest block into finalized_blocks",
                "STATE RECOVERY: Complete. Consensus ready at height=42 view=5",
            }));
  // The next block chains onto it.
  EXPECT_TRUE(f.engine->apply_synced_block_no_vote(make_block(43, 5, hash_bytes(stored))));
}

TEST(RestoreFromPersistedState, WithoutABlock) {
  EngineFixture f;
  platform::log::CapturedLog log("networking::consensus=info");
  f.clock.advance(std::chrono::seconds(4));
  // With no block, the height, last commit height and progress are still set, but nothing is added
  // to finalized blocks.
  f.engine->restore_from_persisted_state(8, 0, std::nullopt);
  EXPECT_EQ(f.engine->get_current_height(), 8u);
  EXPECT_EQ(f.engine->get_current_view(), 0u);
  EXPECT_EQ(f.engine->get_last_progress(), f.clock.now());
  EXPECT_EQ(f.engine->get_liveness_metrics().last_commit_height, 8u);
  EXPECT_EQ(f.engine->get_finalized_blocks_count(), 0u);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "STATE RECOVERY: Restoring consensus from persisted state height=8 view=0",
                "STATE RECOVERY: Complete. Consensus ready at height=8 view=0",
            }));
}

}  // namespace
}  // namespace networking::consensus_test
