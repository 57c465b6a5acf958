// Blocks in the form block sync ships them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "networking/messages/block.hpp"
#include "platform/binary_record.hpp"

namespace networking {

// A block with its hash and the peer id of its proposer, as a peer sends it. Nothing ties the
// fields together once the message has left its sender: a receiver that relies on `height` or
// `block_hash` recomputes them from the decoded block.
struct BlockMessage {
  // The block's height.
  std::uint64_t height = 0;
  // Block::hash of the block, 32 bytes.
  std::vector<std::uint8_t> block_hash;
  // The block's binary record encoding.
  std::vector<std::uint8_t> block_bytes;
  // The proposer's overlay peer id where the sender knows it (the block store gives its own).
  std::string proposer_peer_id;

  // Encodes the block once: the encoding is both `block_bytes` and what `block_hash` covers.
  static BlockMessage from_block(const Block& block, std::string_view proposer_peer_id);
  // Decodes `block_bytes`; compares nothing with `height` or `block_hash`.
  platform::DecodeResult<Block> to_block() const;

  static constexpr std::string_view record_name = "struct BlockMessage";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.height, self.block_hash, self.block_bytes, self.proposer_peer_id);
  }
  friend bool operator==(const BlockMessage&, const BlockMessage&) = default;
};

}  // namespace networking
