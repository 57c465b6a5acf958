#include "networking/consensus/block_buffer.hpp"

#include <limits>

namespace networking::consensus {

BufferOutcome BlockBuffer::put(SharedBlock& block, std::string_view proposer,
                               const std::atomic<std::uint64_t>& committed_height) {
  const std::uint64_t height = block->height;
  return buffered_blocks_.write([&](BufferedBlocks& buffer) {
    // Read again under the lock, which a commit's replay of the next height also takes after
    // moving the height: either that replay finds this block, or this block sees the commit
    // and is not buffered. A block left in the buffer at the next height would never be
    // replayed, and this validator would never vote for it.
    const BufferOutcome outcome = buffer_outcome(height, committed_height.load(), buffer.count);
    if (outcome != BufferOutcome::Buffered) return outcome;
    buffer.by_height[height].push_back({std::move(block), std::string(proposer)});
    ++buffer.count;
    return outcome;
  });
}

std::pair<std::uint64_t, std::vector<BlockBuffer::Entry>> BlockBuffer::take_next(
    const std::atomic<std::uint64_t>& committed_height) {
  std::uint64_t committed = 0;
  std::vector<Entry> next;
  buffered_blocks_.write([&](BufferedBlocks& buffer) {
    committed = committed_height.load();
    // A copy that reached the buffer while its height was being committed by another.
    buffer.drop_through(committed);
    if (committed == std::numeric_limits<std::uint64_t>::max()) return;
    auto it = buffer.by_height.find(committed + 1);
    if (it == buffer.by_height.end()) return;
    next = std::move(it->second);
    buffer.count -= next.size();
    buffer.by_height.erase(it);
  });
  return {committed, std::move(next)};
}

void BlockBuffer::drop_through(std::uint64_t height) {
  buffered_blocks_.write([&](BufferedBlocks& buffer) { buffer.drop_through(height); });
}

std::size_t BlockBuffer::count() const {
  return buffered_blocks_.read([](const BufferedBlocks& buffer) { return buffer.count; });
}

}  // namespace networking::consensus
