// Kademlia messages as the DHT sends them: one protobuf Message per varint-prefixed frame, at
// most kMaxMessageBytes either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "networking/libp2p/multiaddr.hpp"
#include "networking/libp2p/peer_id.hpp"

namespace networking::libp2p::kad {

inline constexpr std::size_t kMaxMessageBytes = 16384;

enum class MessageType : std::uint8_t {
  put_value = 0,
  get_value = 1,
  add_provider = 2,
  get_providers = 3,
  find_node = 4,
  ping = 5,
};

enum class ConnectionType : std::uint8_t {
  not_connected = 0,
  connected = 1,
  can_connect = 2,
  cannot_connect = 3,
};

struct MessagePeer {
  PeerId id;
  std::vector<Multiaddr> addresses;
  ConnectionType connection = ConnectionType::not_connected;

  friend bool operator==(const MessagePeer&, const MessagePeer&) = default;
};

struct MessageRecord {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  std::string time_received;

  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

struct Message {
  MessageType type = MessageType::ping;
  std::vector<std::uint8_t> key;
  std::optional<MessageRecord> record;
  std::vector<MessagePeer> closer_peers;
  std::vector<MessagePeer> provider_peers;

  friend bool operator==(const Message&, const Message&) = default;
};

std::vector<std::uint8_t> encode_message(const Message& message);

// Reads a Message. A peer whose id we cannot read is skipped, and so is an address we cannot
// read; an unknown message type fails, as do bytes that are no Message.
std::optional<Message> decode_message(std::span<const std::uint8_t> bytes, std::string& error);

}  // namespace networking::libp2p::kad
