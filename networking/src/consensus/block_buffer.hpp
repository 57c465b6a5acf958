// Blocks that arrived ahead of the chain, kept until the chain reaches the height below them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "networking/consensus/locked.hpp"
#include "networking/consensus/shared_block.hpp"

namespace networking::consensus {

// What other validators can make the engine hold: blocks are buffered up to this many heights
// above the committed one (a node further behind catches up by block sync), up to this many in
// all.
inline constexpr std::uint64_t kMaxBufferAhead = 1025;
inline constexpr std::size_t kMaxBufferedBlocks = 4096;

// Whether a block at `height` lies too far above `committed` to be buffered.
constexpr bool too_far_ahead(std::uint64_t height, std::uint64_t committed) noexcept {
  return height - committed > kMaxBufferAhead;
}

// What became of a block offered to the buffer.
enum class BufferOutcome {
  Buffered,
  // kMaxBufferedBlocks are held.
  Full,
  // The chain has reached the height below the block: it can be taken now.
  Reached,
};

// The buffer's rule for a block at `height`, with the chain at `committed` and `held` blocks
// buffered: a block at or below the next height is not buffered, and nothing when full.
constexpr BufferOutcome buffer_outcome(std::uint64_t height, std::uint64_t committed,
                                       std::size_t held) noexcept {
  if (height <= committed + 1) return BufferOutcome::Reached;
  if (held >= kMaxBufferedBlocks) return BufferOutcome::Full;
  return BufferOutcome::Buffered;
}

// Blocks ahead of the chain by height, each height's list in arrival order with the proposer
// each came with, and their number.
struct BufferedBlocks {
  struct Entry {
    SharedBlock block;
    std::string proposer;
  };
  std::map<std::uint64_t, std::vector<Entry>> by_height;
  std::size_t count = 0;
  // Forgets the blocks at or below `height`, which the chain has passed.
  void drop_through(std::uint64_t height) {
    const auto end = by_height.upper_bound(height);
    for (auto it = by_height.begin(); it != end; ++it) count -= it->second.size();
    by_height.erase(by_height.begin(), end);
  }
};

// The buffer of one engine behind one lock, held for one step of a member. The engine's
// committed height is read again under that lock by both put() and take_next(), so that a
// block on its way in and a commit's replay of the next height never miss each other. Safe
// from any thread.
class BlockBuffer {
 public:
  using Entry = BufferedBlocks::Entry;

  // Keeps `block` (moved from only when kept) under the buffer_outcome() rule, with the
  // committed height read under the lock.
  BufferOutcome put(SharedBlock& block, std::string_view proposer,
                    const std::atomic<std::uint64_t>& committed_height);
  // The committed height read under the lock, and the blocks buffered for the height above it,
  // taken out in arrival order; what lies at or below the committed height is dropped.
  std::pair<std::uint64_t, std::vector<Entry>> take_next(
      const std::atomic<std::uint64_t>& committed_height);
  // Forgets what lies at or below `height`.
  void drop_through(std::uint64_t height);
  std::size_t count() const;

 private:
  Locked<BufferedBlocks> buffered_blocks_;
};

}  // namespace networking::consensus
