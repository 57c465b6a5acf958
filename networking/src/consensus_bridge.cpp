#include "networking/consensus_bridge.hpp"

#include "platform/digest.hpp"

namespace networking {

BlockMessage BlockMessage::from_block(const Block& block, std::string_view proposer_peer_id) {
  BlockMessage message;
  message.height = block.height;
  message.block_bytes = block.encode();
  const platform::Sha256Digest hash = platform::sha256(message.block_bytes);
  message.block_hash.assign(hash.begin(), hash.end());
  message.proposer_peer_id = proposer_peer_id;
  return message;
}

platform::DecodeResult<Block> BlockMessage::to_block() const { return Block::decode(block_bytes); }

}  // namespace networking
