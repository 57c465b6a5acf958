// What a caller outside the consensus engine may ask of it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "networking/consensus/quorum_cert.hpp"
#include "networking/messages/block.hpp"

namespace networking::consensus {

// Proposing a block, approving a pending one, the latest committed block and whether this
// validator leads the next height. The operations run to completion on their first resumption
// (they never wait), may run concurrently with each other and with the engine's own
// operations, and need the engine to outlive them.
class ConsensusProtocol {
 public:
  virtual ~ConsensusProtocol() = default;

  // Offers a block as if another validator had sent it (without a proposer the engine would
  // vote for). Succeeds when the block is pending or put aside; fails with
  //   "Block at height {} conflicts with our chain"
  //   "Block at height {} already committed"
  //   "Invalid block: {reason}"
  virtual boost::asio::awaitable<CheckResult> propose_block(Block block) = 0;

  // Signs this validator's vote for the pending block with `block_hash` and counts it like a
  // received vote; does nothing when `approve` is false, when no pending block has the hash or
  // when this validator already voted at that height and view.
  virtual boost::asio::awaitable<void> vote_on_block(std::vector<std::uint8_t> block_hash,
                                                     bool approve) = 0;

  // A copy of the block committed at the current height, if the engine holds it.
  virtual boost::asio::awaitable<std::optional<Block>> get_latest_block() = 0;

  // Whether this validator is the expected proposer of the next height in the current view.
  virtual boost::asio::awaitable<bool> is_leader() = 0;

 protected:
  ConsensusProtocol() = default;
  ConsensusProtocol(const ConsensusProtocol&) = default;
  ConsensusProtocol& operator=(const ConsensusProtocol&) = default;
};

}  // namespace networking::consensus
