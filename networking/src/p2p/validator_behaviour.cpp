/*
 * Builds the members of the composed behaviour and gives each one a callback that forwards its
 * event, unchanged, to the owner's handler. Identify's callback also passes each identified peer
 * to Kademlia before the owner sees the event. The debug_string overloads render a SyncEvent, or
 * any member's event, as text.
 */
#include "networking/p2p/validator_behaviour.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace networking::p2p {

std::string debug_string(const SyncEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // Requests and responses print their sync message through sync_protocol's own debug form.
        // Every other request/response event falls back to libp2p::debug_string.
        if constexpr (std::is_same_v<T, SyncBehaviour::RequestReceived>) {
          return fmt::format("RequestReceived {{ peer: {}, connection: {}, request: {}, request_id: {} }}", e.peer,
                             e.connection, sync_protocol::debug_string(e.request), e.id);
        } else if constexpr (std::is_same_v<T, SyncBehaviour::ResponseReceived>) {
          return fmt::format("ResponseReceived {{ peer: {}, request_id: {}, response: {} }}", e.peer, e.id,
                             sync_protocol::debug_string(e.response));
        } else {
          return libp2p::debug_string(e);
        }
      },
      event);
}

// Identify and ping events have no overload here, so they land in the last branch,
// libp2p::debug_string.
std::string debug_string(const ValidatorBehaviourEvent& event) {
  return std::visit(
      [](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SyncEvent>) {
          return "ValidatorBehaviourEvent: " + p2p::debug_string(e);
        } else if constexpr (std::is_same_v<T, libp2p::gossipsub::Event>) {
          return "ValidatorBehaviourEvent: " + libp2p::gossipsub::debug_string(e);
        } else if constexpr (std::is_same_v<T, libp2p::kad::KademliaEvent>) {
          return "ValidatorBehaviourEvent: " + libp2p::kad::debug_string(e);
        } else {
          return "ValidatorBehaviourEvent: " + libp2p::debug_string(e);
        }
      },
      event);
}

ValidatorBehaviour::ValidatorBehaviour(ValidatorBehaviourConfig config, const libp2p::Keypair& identity,
                                       EventHandler on_event)
    : identify(std::move(config.identify),
               [this](const libp2p::IdentifyEvent& e) {
                 // Only IdentifyReceived carries a peer's protocols and listen addresses. Kademlia
                 // gets them first, so the peer has been offered to the routing table by the time
                 // the owner's handler sees the event.
                 if (const auto* received = std::get_if<libp2p::IdentifyReceived>(&e)) {
                   kademlia.on_peer_identified(received->peer, received->info.protocols,
                                               received->info.listen_addresses);
                 }
                 // on_event_ is declared after the members, so it is initialized last. The test
                 // keeps an event raised before then from calling an empty function.
                 if (on_event_) on_event_(e);
               }),
      gossipsub(std::move(config.gossipsub), identity,
                [this](const libp2p::gossipsub::Event& e) {
                  if (on_event_) on_event_(e);
                }),
      kademlia(std::move(config.kademlia),
               [this](const libp2p::kad::KademliaEvent& e) {
                 if (on_event_) on_event_(e);
               }),
      ping(config.ping,
           [this](const libp2p::PingEvent& e) {
             if (on_event_) on_event_(e);
           }),
      sync(std::string(kSyncProtocol), make_sync_codec(), libp2p::ProtocolSupport::full, config.sync,
           [this](SyncEvent e) {
             if (on_event_) on_event_(std::move(e));
           }),
      on_event_(std::move(on_event)) {}

std::vector<libp2p::Behaviour*> ValidatorBehaviour::members() {
  // These are raw pointers to this object's own members, so they are valid only while this
  // ValidatorBehaviour lives.
  return {&identify, &gossipsub, &kademlia, &ping, &sync};
}

}  // namespace networking::p2p
