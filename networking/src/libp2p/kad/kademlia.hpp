// The Kademlia DHT as a member of a swarm, in server mode: it answers FIND_NODE, GET_VALUE,
// PUT_VALUE, ADD_PROVIDER and GET_PROVIDERS on its protocol whatever our addresses are, and runs
// iterative lookups for record gets and puts and for its own bootstrap.
//
// Peers enter the routing table when identify lists our protocol (on_peer_identified, with
// all their listen addresses), when a dial to a peer known to speak it succeeds, and when a
// peer answers or asks us on it. Records are unauthenticated: any peer may store any value
// under any key, and whoever reads a value must treat it as such.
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
#include "networking/libp2p/kad/query.hpp"
#include "networking/libp2p/kad/record_store.hpp"
#include "networking/libp2p/kad/routing_table.hpp"
#include "networking/libp2p/kad/server.hpp"

namespace networking::libp2p::kad {

inline constexpr std::string_view kDefaultProtocol = "/ipfs/kad/1.0.0";
// Inbound DHT streams one connection may hold; a further one is reset.
inline constexpr std::size_t kMaxInboundStreamsPerConnection = 32;

struct KademliaConfig {
  std::string protocol = std::string(kDefaultProtocol);
  RoutingConfig routing;
  // parallelism, replication (num_results) and the time limit of one lookup.
  QueryConfig query;
  StoreLimits store;
  ServerConfig server;
  // One request to one peer, from opening its stream to the answer.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds replication_interval = std::chrono::hours(1);
  std::chrono::milliseconds publication_interval = std::chrono::hours(22);
  std::chrono::milliseconds bootstrap_interval = std::chrono::minutes(5);
  std::chrono::milliseconds bootstrap_throttle = std::chrono::milliseconds(500);
};

using QueryId = std::uint64_t;

struct GetRecordResult {
  enum class Outcome { found, not_found, timeout };
  QueryId id = 0;
  RecordKey key;
  Outcome outcome = Outcome::not_found;
  std::vector<std::uint8_t> value;  // when found
  std::optional<PeerId> from;       // who had it; nothing for our own store
};

struct PutRecordResult {
  enum class Outcome { ok, failed, timeout };
  QueryId id = 0;
  RecordKey key;
  Outcome outcome = Outcome::failed;
  std::size_t stored = 0;  // peers that confirmed a copy
};

struct GetClosestPeersResult {
  QueryId id = 0;
  std::vector<std::uint8_t> key;
  std::vector<PeerId> peers;  // closest first
  bool timed_out = false;
};

struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = true;
  std::vector<Multiaddr> addresses;
  std::size_t bucket = 0;
  std::optional<PeerId> evicted;  // the entry it replaced
};

struct BootstrapResult {
  QueryId id = 0;
  PeerId target;
  std::size_t remaining = 0;  // lookups of this bootstrap still to come
  bool timed_out = false;
};

using KademliaEvent =
    std::variant<GetRecordResult, PutRecordResult, GetClosestPeersResult, RoutingUpdated, BootstrapResult>;

std::string debug_string(const KademliaEvent& event);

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
