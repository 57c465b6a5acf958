// Hardening the gossip mesh: every connected peer made an explicit peer (which gets every
// message of the topic, outside the mesh), the topic joined again and the repair announced.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "networking/p2p/p2p.hpp"
#include "platform/bytes.hpp"
#include "platform/log.hpp"

namespace networking::p2p {

using libp2p::PeerId;

// Hardens a weak gossip mesh, on the swarm strand: each connected peer becomes an explicit
// gossipsub peer, the topic is left and joined again, and a repair announcement (kMeshRepairPrefix
// plus our peer id) is published. refresh_explicit_peers repeats only the explicit-peer step.
// extract_peer_id pulls a peer id out of a multiaddr.
void P2PNetwork::repair_gossipsub_mesh() {
  // repair_count is what stats() reports; repair_attempts is only read here, so the logged attempt
  // is one past its current value.
  ++repair_count;
  const std::vector<PeerId> peers(connected_peers.begin(), connected_peers.end());
  LOG_WARN("REPAIR_TRIGGER #{}: Re-adding {} peers as explicit gossipsub peers (attempt {})", repair_count,
           peers.size(), repair_attempts + 1);
  auto& gossip = behaviour->gossipsub;
  for (const PeerId& peer : peers) gossip.add_explicit_peer(peer);
  (void)gossip.unsubscribe(topic);
  // Three outcomes are logged apart: an error, true (joined), or false.
  if (const auto subscribed = gossip.subscribe(topic); !subscribed) {
    LOG_ERROR("REPAIR_TRIGGER: Failed to subscribe: {}", subscribed.error());
  } else if (*subscribed) {
    LOG_INFO("REPAIR_TRIGGER: Re-subscribed to topic after unsub");
  } else {
    LOG_WARN("REPAIR_TRIGGER: Subscribe returned false after unsub");
  }
  const std::string announcement = fmt::format("{}{}", kMeshRepairPrefix, local_peer_id);
  if (const auto published = gossip.publish(topic, platform::byte_view(announcement)); published) {
    LOG_INFO("REPAIR_TRIGGER: Published heartbeat message after repair");
  } else {
    // Publishing can fail when no peer is reachable; the error text uses the default config's
    // max_transmit_size.
    LOG_WARN("REPAIR_TRIGGER: Failed to publish heartbeat: {} (expected if no mesh)", published.error().text(libp2p::gossipsub::Config{}.max_transmit_size));
  }
  LOG_INFO("REPAIR_TRIGGER #{}: Complete - {} explicit peers added", repair_count, peers.size());
}

void P2PNetwork::refresh_explicit_peers() {
  const std::vector<PeerId> peers(connected_peers.begin(), connected_peers.end());
  // With no connected peers, return before logging.
  if (peers.empty()) return;
  auto& gossip = behaviour->gossipsub;
  LOG_DEBUG("PEER_REFRESH: Re-adding {} connected peers as explicit (mesh={})", peers.size(),
            gossip.mesh_peers(topic).size());
  for (const PeerId& peer : peers) gossip.add_explicit_peer(peer);
}

std::optional<PeerId> P2PNetwork::extract_peer_id(const libp2p::Multiaddr& address) {
  for (const auto& component : address.components()) {
    if (component.protocol != libp2p::Protocol::p2p) continue;
    std::string error;
    // A p2p component that does not decode is skipped and later ones are tried; with none
    // decoding, the result is nullopt.
    if (auto peer = PeerId::from_bytes(component.value, error)) return peer;
  }
  return std::nullopt;
}

}  // namespace networking::p2p
