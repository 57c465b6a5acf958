// What a DHT server answers to one request, from its routing table and record store. Pure:
// time is passed in and nothing is sent here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "networking/libp2p/kad/message.hpp"
#include "networking/libp2p/kad/record_store.hpp"
#include "networking/libp2p/kad/routing_table.hpp"

namespace networking::libp2p::kad {

struct ServerConfig {
  std::size_t replication = 20;  // closer peers in an answer
  std::chrono::milliseconds record_ttl = std::chrono::hours(48);
  std::chrono::milliseconds provider_ttl = std::chrono::hours(48);
};

struct ServerAction {
  enum class Kind {
    reply,     // send `reply`
    no_reply,  // nothing to send (ADD_PROVIDER)
    reset,     // reset the stream: a request refused (`refusal` says why)
  };
  Kind kind = Kind::reset;
  Message reply;
  std::string refusal;
};

struct ServerContext {
  const RoutingTable& table;
  MemoryStore& store;
  ServerConfig config;
  TimePoint now;
};

// Answers `request` from `sender`.
ServerAction handle_request(ServerContext context, const PeerId& sender, const Message& request);

// The peers of the table closest to `key`, as a message lists them (the sender left out).
std::vector<MessagePeer> closer_peers(const RoutingTable& table, const Key& key, std::size_t count,
                                      const PeerId& except);

}  // namespace networking::libp2p::kad
