// A block as the engine holds it.
#pragma once

#include <memory>
#include <utility>

#include "networking/messages/block.hpp"
#include "platform/digest.hpp"

namespace networking::consensus {

// Immutable and shared by every structure that has it (pending, finalized, buffered, the
// committed-block broadcast), with its hash computed once.
struct SharedBlock {
  std::shared_ptr<const Block> block;
  platform::Sha256Digest hash{};

  static SharedBlock make(Block block) {
    const platform::Sha256Digest hash = block.hash();
    return SharedBlock{std::make_shared<const Block>(std::move(block)), hash};
  }
  const Block& operator*() const noexcept { return *block; }
  const Block* operator->() const noexcept { return block.get(); }
};

}  // namespace networking::consensus
