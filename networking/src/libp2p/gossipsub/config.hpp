// The settings of the gossipsub router, every one named, with the gossipsub defaults.
//
// Peer scoring is off: no score parameters are set, so every peer scores 0. The settings that
// only act on scores (opportunistic grafting, the IWANT follow-up time, the graft flood
// threshold) are kept so that every parameter has its name, and change nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace networking::libp2p::gossipsub {

using Duration = std::chrono::milliseconds;

struct Config {
  // Mesh degree: D, D_lo, D_hi, the peers kept by score on a prune (D_score, inert), the
  // gossip degree (D_lazy) and the outbound peers kept in each mesh (D_out).
  std::size_t mesh_n = 6;
  std::size_t mesh_n_low = 5;
  std::size_t mesh_n_high = 12;
  std::size_t retain_scores = 4;
  std::size_t gossip_lazy = 6;
  std::size_t mesh_outbound_min = 2;
  // IHAVE goes to the greater of gossip_lazy peers and this share of the peers outside the mesh.
  double gossip_factor = 0.25;

  std::chrono::milliseconds heartbeat_initial_delay = std::chrono::seconds(5);
  std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(1);
  // Fanout state of a topic we publish to without subscribing is dropped after this without a
  // publication.
  std::chrono::milliseconds fanout_ttl = std::chrono::seconds(60);

  // Message cache: heartbeats of history kept for IWANT, and the last ones announced in IHAVE.
  std::size_t history_length = 5;
  std::size_t history_gossip = 3;
  // Message ids seen are remembered this long (duplicates are dropped unread).
  std::chrono::milliseconds duplicate_cache_time = std::chrono::seconds(60);
  // Ids of our own publications, refused when they come back, are remembered this long.
  std::chrono::milliseconds published_message_ids_cache_time = std::chrono::seconds(10);

  // Largest RPC, sent or received (the length prefix not counted).
  std::size_t max_transmit_size = 65536;

  // Every this many heartbeats, explicit peers without a connection are dialed again.
  std::size_t check_explicit_peers_ticks = 300;

  // After a prune neither side grafts again for this long; after an unsubscribe, for the
  // shorter unsubscribe_backoff. Our own grafts wait backoff_slack heartbeats longer.
  std::chrono::milliseconds prune_backoff = std::chrono::seconds(60);
  std::chrono::milliseconds unsubscribe_backoff = std::chrono::seconds(10);
  std::size_t backoff_slack = 1;

  // Inert without scores: the extra penalty for a GRAFT this soon after a prune.
  std::chrono::milliseconds graft_flood_threshold = std::chrono::seconds(10);
  // Inert without scores: grafting on a mesh whose median score is low.
  std::size_t opportunistic_graft_ticks = 60;
  std::size_t opportunistic_graft_peers = 2;
  // Inert without scores: how long a peer has to deliver a message it announced.
  std::chrono::milliseconds iwant_followup_time = std::chrono::seconds(3);

  // Gossip limits: ids in one IHAVE we send or take, IHAVE messages taken from one peer per
  // heartbeat, and times one peer may fetch one message through IWANT.
  std::size_t max_ihave_length = 5000;
  std::size_t max_ihave_messages = 10;
  std::size_t gossip_retransmission = 3;

  // Our own messages go to every peer of the topic, not only the mesh.
  bool flood_publish = true;

  // Fixed by this router; any other value is refused. Peer exchange is off: PRUNE carries no
  // peers, and those received are ignored.
  bool peer_exchange = false;
  // Received messages are forwarded at once, with no application verdict awaited.
  bool validate_messages = false;
  // Messages that name us as their author are refused when they come back.
  bool allow_self_origin = false;
};

// Why `config` cannot run, or nothing when it can.
std::optional<std::string> validate(const Config& config);

}  // namespace networking::libp2p::gossipsub
