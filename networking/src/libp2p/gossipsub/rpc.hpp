// Writing RPCs. What we send is written here by hand in protobuf's wire form (fields in number
// order, as every implementation writes them): a message is encoded once into a frame that
// every peer it goes to shares, and control messages are packed into RPCs that each stay
// within the transmit limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "networking/libp2p/gossipsub/message_id.hpp"

namespace networking::libp2p::gossipsub {

// One RPC as it goes on the stream: its varint length and its bytes. Immutable and shared.
using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;

// The fields of one Message. `data` may be absent (a peer's encoder may leave an empty payload
// out), which the signed bytes must repeat; the others are present when they are not empty.
struct MessageFields {
  std::span<const std::uint8_t> from;
  std::span<const std::uint8_t> data;
  bool has_data = true;
  std::span<const std::uint8_t> seqno;
  std::string_view topic;
  std::span<const std::uint8_t> signature;
  std::span<const std::uint8_t> key;
};

inline constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";

// Replaces `out` with what the author signs: kSignaturePrefix and the Message with `from`,
// `data`, `seqno` and `topic` only.
void signed_bytes(const MessageFields& message, std::vector<std::uint8_t>& out);

// The size of RPC{publish: [message]}, the length prefix not counted.
std::size_t message_rpc_size(const MessageFields& message) noexcept;
// RPC{publish: [message]} as a frame.
Frame message_frame(const MessageFields& message);

// Collects the subscriptions and control messages for one peer and packs them into as few RPCs
// as fit within `max_rpc` bytes each. IHAVE and IWANT lists are split where one RPC cannot hold
// them; an entry that fits no RPC at all (a topic near the limit) is dropped.
class RpcWriter {
 public:
  explicit RpcWriter(std::size_t max_rpc) : max_rpc_(max_rpc) {}

  void subscription(bool subscribe, std::string_view topic);
  void graft(std::string_view topic);
  // `backoff` in seconds, for peers that speak gossipsub v1.1.
  void prune(std::string_view topic, std::optional<std::uint64_t> backoff);
  void ihave(std::string_view topic, std::span<const MessageId> ids);
  void iwant(std::span<const MessageId> ids);

  bool empty() const noexcept { return entries_.empty(); }
  // Appends the RPCs to `out` and empties the writer.
  void finish(std::vector<Frame>& out);

 private:
  struct Entry {
    bool control;                     // a field of ControlMessage, otherwise of RPC
    std::vector<std::uint8_t> bytes;  // tag, length and body
  };
  void add(bool control, std::uint32_t field, const std::vector<std::uint8_t>& body);

  std::size_t max_rpc_;
  std::vector<Entry> entries_;
};

}  // namespace networking::libp2p::gossipsub
