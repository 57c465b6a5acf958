#include "networking/validator_sync.hpp"

#include <utility>
#include <variant>

#include "platform/binary_record.hpp"

namespace networking {

using sync_protocol::BlockRangeRequest;
using sync_protocol::BlockRangeResponse;
using sync_protocol::StatusResponse;
using sync_protocol::SyncMessage;

ValidatorSync::ValidatorSync(BlockStore store, std::size_t max_response_bytes)
    : store_(std::move(store)), max_response_bytes_(max_response_bytes) {}

std::optional<SyncMessage> ValidatorSync::handle_sync_request(const SyncMessage& request) const {
  if (std::holds_alternative<SyncMessage::GetStatus>(request.value)) {
    return SyncMessage{status()};
  }
  if (const auto* asked = std::get_if<BlockRangeRequest>(&request.value)) {
    return SyncMessage{block_range(*asked)};
  }
  return std::nullopt;
}

StatusResponse ValidatorSync::status() const {
  StatusResponse status;
  status.height = store_.get_current_height();
  if (const auto head = store_.get_block(status.height)) {
    const auto hash = head->hash();
    status.head_hash.assign(hash.begin(), hash.end());
  }
  if (auto genesis = store_.get_genesis_hash()) status.genesis_hash = std::move(*genesis);
  status.peer_id = store_.local_peer_id();
  return status;
}

BlockRangeResponse ValidatorSync::block_range(const BlockRangeRequest& asked) const {
  BlockRangeResponse response;
  response.from_height = asked.from_height;
  response.to_height = asked.to_height;
  if (asked.to_height < asked.from_height) return response;

  const BlockRangeRequest bounded(asked.from_height, asked.to_height);
  response.to_height = bounded.to_height;
  response.has_more = bounded.to_height != asked.to_height;
  response.blocks = store_.get_range(bounded.from_height, bounded.to_height);

  // Keep the blocks whose answer fits, in order; the first that does not ends the answer just
  // below its height.
  std::size_t size = platform::encoded_record_size(SyncMessage{BlockRangeResponse{}});
  for (std::size_t kept = 0; kept < response.blocks.size(); ++kept) {
    size += platform::encoded_record_size(response.blocks[kept]);
    if (size <= max_response_bytes_) continue;
    const std::uint64_t dropped_height = response.blocks[kept].height;
    response.blocks.resize(kept);
    // An answer left without a block names its first height as its last: never a range that
    // runs backwards or wraps below zero.
    response.to_height = dropped_height > response.from_height ? dropped_height - 1
                                                               : response.from_height;
    response.has_more = true;
    break;
  }
  return response;
}

}  // namespace networking
