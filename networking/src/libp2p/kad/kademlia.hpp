// The Kademlia DHT as a member of a swarm, in server mode: it answers FIND_NODE, GET_VALUE,
// PUT_VALUE, ADD_PROVIDER and GET_PROVIDERS on its protocol whatever our addresses are, and runs
// iterative lookups for record gets and puts and for its own bootstrap.
//
// Peers enter the routing table when identify lists our protocol (on_peer_identified, with
// all their listen addresses), when a dial to a peer known to speak it succeeds, and when a
// peer answers or asks us on it. Records are unauthenticated: any peer may store any value
// under any key, and whoever reads a value must treat it as such.
//
// The DHT's logic is KademliaCore's (kademlia_core.hpp); this member does its I/O: the streams,
// the peer store, the one timer and the events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "networking/libp2p/behaviour.hpp"
#include "networking/libp2p/kad/kademlia_core.hpp"

namespace networking::libp2p::kad {

// Inbound DHT streams one connection may hold; a further one is reset.
inline constexpr std::size_t kMaxInboundStreamsPerConnection = 32;

class Kademlia final : public Behaviour {
 public:
  using EventHandler = std::function<void(const KademliaEvent&)>;

  Kademlia(KademliaConfig config, EventHandler on_event = {});
  ~Kademlia() override;

  std::vector<std::string> inbound_protocols() const override;
  void on_start(Swarm& swarm) override;
  void on_swarm_event(const SwarmEvent& event) override;
  void on_inbound_stream(Stream stream) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;
  void on_stop() override;

  // Any thread, after start(); the outcome comes as an event with the id returned.
  // Looks in our store, then asks the network; ends with the first record found.
  QueryId get_record(RecordKey key);
  // Stores the record here, then on the closest peers; ok with one confirmed copy.
  QueryId put_record(RecordKey key, std::vector<std::uint8_t> value);
  QueryId get_closest_peers(std::vector<std::uint8_t> key);
  QueryId bootstrap();

  // On the swarm strand. What identify learnt of `peer`: it enters the table when `protocols`
  // holds ours, and leaves it when it no longer does.
  void on_peer_identified(const PeerId& peer, std::span<const std::string> protocols,
                          std::span<const Multiaddr> listen_addresses);
  // On the swarm strand: a peer known to speak the protocol at `address`.
  void add_address(const PeerId& peer, const Multiaddr& address);

  // On the swarm strand.
  const RoutingTable& routing_table() const;
  MemoryStore& store();
  std::size_t running_queries() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace networking::libp2p::kad
