// The in-process queues between a validator's gossip driver and the overlay, and the record
// they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/channel.hpp"
#include "platform/json.hpp"

namespace networking {

// What a gossip message announces.
struct GossipMessageType {
  // The sender's chain state.
  struct StateSync {
    std::uint64_t height = 0;
    // Lower-case hexadecimal hash of the state at that height.
    std::string state_hash;

    friend bool operator==(const StateSync&, const StateSync&) = default;
  };
  // A liveness beacon.
  struct HeartBeat {
    // The sender's clock, Unix seconds.
    std::uint64_t timestamp = 0;
    // How many overlay peers the sender is connected to.
    std::uint64_t peer_count = 0;

    friend bool operator==(const HeartBeat&, const HeartBeat&) = default;
  };

  std::variant<StateSync, HeartBeat> value;

  friend bool operator==(const GossipMessageType&, const GossipMessageType&) = default;
};

struct GossipMessage {
  // Peer id of the validator that first published the message.
  std::string sender;
  // Counts up per sender, so repeats can be told apart.
  std::uint64_t sequence = 0;
  GossipMessageType message_type;

  friend bool operator==(const GossipMessage&, const GossipMessage&) = default;
};

// JSON forms, keyed by field name, every key required; other keys are ignored and a record
// may also come as an array of its values in field order. The message type is an object with
// one key, the variant's name ("StateSync" or "HeartBeat"), holding the variant's fields:
//   {"sender": "12D3KooW...", "sequence": 7,
//    "message_type": {"HeartBeat": {"timestamp": 1700000000, "peer_count": 5}}}
// On failure these return nothing and set `error`, which names the record as
// "struct GossipMessage", "enum GossipMessageType" or "struct variant GossipMessageType::HeartBeat".
std::optional<GossipMessageType> gossip_message_type_from_json(const platform::Json& value,
                                                               std::string& error);
std::optional<GossipMessage> gossip_message_from_json(const platform::Json& value,
                                                      std::string& error);

// Two bounded queues of gossip messages, each of the capacity given. The first queue's sending
// end is dropped at construction, so `orphan_receiver` reports the end at once; the second
// queue is open, `message_receiver` receiving what goes through `message_sender`. The ends are
// meant to be moved out to the tasks that use them.
class GossipProtocol {
 public:
  // std::invalid_argument when `capacity` is 0.
  explicit GossipProtocol(std::size_t capacity);

  platform::ChannelReceiver<GossipMessage> orphan_receiver;
  platform::ChannelSender<GossipMessage> message_sender;
  platform::ChannelReceiver<GossipMessage> message_receiver;

 private:
  using Queue = std::pair<platform::ChannelSender<GossipMessage>,
                          platform::ChannelReceiver<GossipMessage>>;
  GossipProtocol(Queue orphan, Queue messages);
};

}  // namespace networking
