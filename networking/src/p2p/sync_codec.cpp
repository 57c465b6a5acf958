#include "networking/p2p/sync_codec.hpp"

#include <type_traits>
#include <variant>

namespace networking::libp2p {

void RecordFormat<sync_protocol::SyncMessage>::encode(const sync_protocol::SyncMessage& message,
                                                      std::vector<std::uint8_t>& out) {
  // Our records always encode; a failure would be a fault of ours, written as an empty body
  // that the peer refuses.
  const auto bytes = sync_protocol::codec::encode(message);
  if (bytes) out.insert(out.end(), (*bytes)->begin(), (*bytes)->end());
}

std::optional<sync_protocol::SyncMessage> RecordFormat<sync_protocol::SyncMessage>::decode(
    std::span<const std::uint8_t> bytes) {
  auto message = sync_protocol::codec::decode(bytes);
  if (!message) return std::nullopt;
  return std::move(*message);
}

}  // namespace networking::libp2p

namespace networking::p2p {

SyncCodec make_sync_codec() { return SyncCodec(kMaxSyncRequestBytes, kMaxSyncResponseBytes); }

std::size_t encoded_size(const sync_protocol::SyncMessage& message) noexcept {
  // u32 variant index; u64 numbers; byte strings, texts and lists as a u64 length and their
  // items; a bool as one byte.
  constexpr std::size_t kIndex = 4, kNumber = 8, kLength = 8, kBool = 1;
  return kIndex + std::visit(
                      [](const auto& value) -> std::size_t {
                        using T = std::decay_t<decltype(value)>;
                        if constexpr (std::is_same_v<T, sync_protocol::StatusResponse>) {
                          return kNumber + kLength + value.head_hash.size() + kLength +
                                 value.genesis_hash.size() + kLength + value.peer_id.size();
                        } else if constexpr (std::is_same_v<T, sync_protocol::BlockRangeRequest>) {
                          return 2 * kNumber;
                        } else if constexpr (std::is_same_v<T, sync_protocol::BlockRangeResponse>) {
                          std::size_t size = 2 * kNumber + kLength + kBool;
                          for (const auto& block : value.blocks) {
                            size += kNumber + kLength + block.block_hash.size() + kLength +
                                    block.block_bytes.size() + kLength + block.proposer_peer_id.size();
                          }
                          return size;
                        } else {
                          return 0;
                        }
                      },
                      message.value);
}

}  // namespace networking::p2p
