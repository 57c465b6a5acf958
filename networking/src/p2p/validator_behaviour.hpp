// The overlay's composed behaviour: identify, gossipsub, Kademlia, ping and block sync, in
// that order for every swarm notification, every inbound protocol and every dial address
// (the swarm joins what each member offers). Each member's event reaches the owner wrapped in
// a ValidatorBehaviourEvent.
//
// What identify learns of a peer is handed to Kademlia first: a peer enters the DHT routing
// table once it has told us it speaks the DHT protocol.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "networking/libp2p/behaviour.hpp"
#include "networking/libp2p/gossipsub/gossipsub.hpp"
#include "networking/libp2p/identify.hpp"
#include "networking/libp2p/kad/kademlia.hpp"
#include "networking/libp2p/ping.hpp"
#include "networking/libp2p/request_response.hpp"
#include "networking/p2p/sync_codec.hpp"

namespace networking::p2p {

using SyncBehaviour = libp2p::RequestResponse<SyncCodec>;
using SyncEvent = SyncBehaviour::Event;
using SyncChannel = SyncBehaviour::Channel;

// One alternative per member, in member order, carrying the member's event unchanged.
using ValidatorBehaviourEvent = std::variant<libp2p::IdentifyEvent, libp2p::gossipsub::Event,
                                             libp2p::kad::KademliaEvent, libp2p::PingEvent, SyncEvent>;

std::string debug_string(const SyncEvent& event);
// "ValidatorBehaviourEvent: " and the member event's debug form.
std::string debug_string(const ValidatorBehaviourEvent& event);

struct ValidatorBehaviourConfig {
  libp2p::IdentifyConfig identify;
  libp2p::gossipsub::Config gossipsub;
  libp2p::kad::KademliaConfig kademlia;
  libp2p::PingConfig ping;
  libp2p::RequestResponseConfig sync;
};

class ValidatorBehaviour {
 public:
  using EventHandler = std::function<void(ValidatorBehaviourEvent)>;

  // `config.gossipsub` must have passed validate(); messages are signed with `identity`.
  // Events reach `on_event` on the swarm strand.
  ValidatorBehaviour(ValidatorBehaviourConfig config, const libp2p::Keypair& identity, EventHandler on_event);
  ValidatorBehaviour(const ValidatorBehaviour&) = delete;
  ValidatorBehaviour& operator=(const ValidatorBehaviour&) = delete;

  // The members for Swarm::create, in order.
  std::vector<libp2p::Behaviour*> members();

  libp2p::Identify identify;
  libp2p::gossipsub::Gossipsub gossipsub;
  libp2p::kad::Kademlia kademlia;
  libp2p::Ping ping;
  SyncBehaviour sync;

 private:
  EventHandler on_event_;
};

}  // namespace networking::p2p
