/*
 * A text lives in one heap Block with an atomic owner count. release drops several owners in one
 * subtraction and deletes the Block on the last one. OutgoingShares adds a whole fan-out's owners
 * up front.
 */
#include "synchronizer_node/relay/outgoing_text.hpp"

#include <cassert>

namespace synchronizer_node::relay {

OutgoingText OutgoingText::make(std::string text) { return OutgoingText(new Block(std::move(text))); }

void OutgoingText::release(Block* block, std::size_t owners) noexcept {
  if (block == nullptr || owners == 0) return;
  // fetch_sub returns the count before the subtraction; if that equals `owners`, these were the
  // last owners, so the Block is deleted.
  if (block->owners.fetch_sub(owners, std::memory_order_acq_rel) == owners) delete block;
}

OutgoingShares::OutgoingShares(const OutgoingText& text, std::size_t count) noexcept
    : block_(text.block_), left_(block_ ? count : 0) {
  if (left_ > 0) block_->owners.fetch_add(left_, std::memory_order_relaxed);
}

OutgoingText OutgoingShares::take() noexcept {
  assert(left_ > 0);
  --left_;
  // Adopts one of the owners already counted, without touching the atomic.
  return OutgoingText(block_);
}

}  // namespace synchronizer_node::relay
