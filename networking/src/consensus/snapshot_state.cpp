// Exporting an engine's picture for a snapshot, and resuming from a snapshot or from storage.
#include "networking/consensus/snapshot_state.hpp"

#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"

namespace networking::consensus {

namespace {

// Heights kept in a snapshot's recent hashes: the exported one and the nine below it.
constexpr std::uint64_t kRecentHeights = 10;

}  // namespace

// Sets the height, lets raise_view move the view and returns what raise_view gives back, which
// both restores compare with `view` to log an advance. It records the resumed height and view as
// the last commit in the liveness metrics.
std::uint64_t SimpleBFT::resume_at(std::uint64_t height, std::uint64_t view) {
  current_height_.store(height);
  const std::uint64_t before = raise_view(view);
  metrics_.liveness_metrics.last_commit_height.store(height);
  metrics_.liveness_metrics.last_commit_view.store(view);
  // Progress is marked here so the leader timeout counts from the resume instead of from an older
  // instant.
  view_change_.last_progress.set(clock_.monotonic());
  return before;
}

SnapshotState SimpleBFT::export_state_for_snapshot() const {
  SnapshotState state;
  state.height = current_height_.load();
  state.view = current_view_.load();
  // Zero when the engine holds no finalized block at this height.
  state.head_hash = finalized_hash_or_zero(state.height);

  const std::shared_ptr<const std::vector<ValidatorInfo>> validators = validators_.get();
  state.validator_keys.reserve(validators->size());
  for (const ValidatorInfo& validator : *validators) {
    state.validator_keys.emplace_back(
        validator.id, validator_pubkeys_.get(validator.id).value_or(platform::Ed25519PublicKey{}));
  }

  // Nine heights below the exported one, clamped at zero: height 25 gives 16 to 25, and height 4
  // gives 0 to 4.
  const std::uint64_t from =
      state.height >= kRecentHeights - 1 ? state.height - (kRecentHeights - 1) : 0;
  // The loop breaks after handling `state.height` instead of testing `height <= state.height`,
  // which would never be false at 2^64 - 1.
  for (std::uint64_t height = from;; ++height) {
    // Heights with no finalized block add nothing.
    finalized_blocks_.with_shared(height, [&](const SharedBlock& block) {
      state.recent_block_hashes.emplace_back(height, block.hash);
    });
    if (height == state.height) break;
  }
  return state;
}

void SimpleBFT::restore_from_snapshot_state(std::uint64_t height, std::uint64_t view,
                                            std::vector<std::uint8_t> block_hash) {
  if (height == 0) {
    LOG_INFO("SNAPSHOT RESTORE: No persisted state (height=0), starting fresh");
    return;
  }
  LOG_INFO("SNAPSHOT RESTORE: Restoring from snapshot at height={} view={} block_hash={}", height,
           view, hex8(block_hash));
  if (const std::uint64_t before = resume_at(height, view); before < view) {
    LOG_INFO("SNAPSHOT RESTORE: View advanced from {} to {}", before, view);
  }
  // No block is inserted at `height` on this path. The hash is kept with its height in
  // prev_hash_override_, and the log line reads it back from there because `block_hash` has been
  // moved.
  prev_hash_override_.write([&](auto& armed) {
    armed.emplace(height, std::move(block_hash));
    LOG_INFO("SNAPSHOT RESTORE: Set prev_hash override for height {} hash={}", height,
             hex8(armed->second));
  });
  LOG_INFO(
      "SNAPSHOT RESTORE: Complete. Consensus ready at height={} view={} (prev_hash override "
      "set)",
      height, view);
}

void SimpleBFT::restore_from_persisted_state(std::uint64_t height, std::uint64_t view,
                                             std::optional<Block> highest_block) {
  if (height == 0) {
    LOG_INFO("STATE RECOVERY: No persisted state (height=0), starting fresh");
    return;
  }
  LOG_INFO("STATE RECOVERY: Restoring consensus from persisted state height={} view={}", height,
           view);
  if (const std::uint64_t before = resume_at(height, view); before < view) {
    LOG_INFO("STATE RECOVERY: View advanced from {} to {}", before, view);
  }
  if (highest_block) {
    // With this block stored, finalized_hash_or_zero(height) and a later export see its hash at
    // the resumed height.
    finalized_blocks_.insert_or_assign(height, SharedBlock::make(std::move(*highest_block)));
    LOG_INFO("STATE RECOVERY: Loaded highest block into finalized_blocks");
  }
  LOG_INFO("STATE RECOVERY: Complete. Consensus ready at height={} view={}", height, view);
}

}  // namespace networking::consensus
