// What a protocol of the overlay (identify, ping, gossipsub, Kademlia, request/response)
// implements to take part in a swarm. Members are handed every swarm event in member order,
// answer inbound streams of the protocols they name, may offer addresses for a dial by peer
// id, and act through the swarm: open streams, dial, use its strand for their tasks and
// timers. They never see sockets.
#pragma once

#include <string>
#include <vector>

#include "networking/libp2p/multiaddr.hpp"
#include "networking/libp2p/peer_id.hpp"
#include "networking/libp2p/stream.hpp"
#include "networking/libp2p/swarm_event.hpp"

namespace networking::libp2p {

class Swarm;

// Every call comes on the swarm's strand. A member must outlive the swarm's stop().
class Behaviour {
 public:
  virtual ~Behaviour() = default;

  // The protocols whose inbound streams this member answers; asked once, when the swarm is
  // built. A protocol two members name goes to the first.
  virtual std::vector<std::string> inbound_protocols() const { return {}; }
  // The swarm has started; spawn tasks and arm timers on swarm.executor() from here.
  virtual void on_start(Swarm& swarm) { (void)swarm; }
  // Every event of the swarm, before its owner sees it.
  virtual void on_swarm_event(const SwarmEvent& event) { (void)event; }
  // An inbound stream that agreed on one of inbound_protocols() (stream.protocol()).
  virtual void on_inbound_stream(Stream stream) { (void)stream; }
  // Addresses this member knows for `peer`, tried after the peer store's for a dial by
  // peer id.
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) {
    (void)peer;
    return {};
  }
  // The swarm stops: end tasks, drop streams.
  virtual void on_stop() {}
};

}  // namespace networking::libp2p
