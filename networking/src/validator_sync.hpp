// Block sync between validators: the answering side.
#pragma once

#include <cstddef>
#include <optional>

#include "networking/block_store.hpp"
#include "networking/sync_protocol/codec.hpp"
#include "networking/sync_protocol/messages.hpp"

namespace networking {

// Answers peers' block-sync requests from the local block store. Stateless apart from the
// store; any number of threads may call it at once.
class ValidatorSync {
 public:
  // `max_response_bytes` bounds the encoding of every answer; the requester refuses larger
  // ones, so it is the overlay's response cap outside tests.
  explicit ValidatorSync(BlockStore store,
                         std::size_t max_response_bytes = sync_protocol::codec::kMaxSyncResponseBytes);

  // The answer to a peer's request, or nothing for a message that is itself an answer.
  //  - GetStatus: Status with the current height, the hash of the block stored at that height
  //    (empty when none reads), the genesis hash (empty when none is set) and the store's
  //    local peer id.
  //  - GetBlockRange: BlockRange over the requested range cut to its first 50 heights, and
  //    further to the blocks whose encoded answer stays within max_response_bytes. has_more is
  //    set exactly when either cut dropped part of the range, and to_height is then the last
  //    height the answer covers. An inverted range gets an empty answer for the range as sent.
  std::optional<sync_protocol::SyncMessage> handle_sync_request(
      const sync_protocol::SyncMessage& request) const;

 private:
  sync_protocol::StatusResponse status() const;
  sync_protocol::BlockRangeResponse block_range(const sync_protocol::BlockRangeRequest& asked) const;

  BlockStore store_;
  std::size_t max_response_bytes_;
};

}  // namespace networking
