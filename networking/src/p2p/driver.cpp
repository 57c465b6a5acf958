// The overlay's driver: one task on the swarm strand that takes commands, turns swarm and
// member events into NetworkEvents and checks the gossip mesh every few seconds.
//
// The event queue is never waited on: an owner blocked on a full command queue would wait
// for us while we waited for it. An event that finds the queue full is dropped and counted
// (a dropped SyncRequest resets its stream, so the requester fails at once), and the mesh
// check reports the count.
#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "networking/p2p/p2p.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace networking::p2p {

namespace asio = boost::asio;
using libp2p::Multiaddr;
using libp2p::PeerId;

namespace {

// What the periodic check and the command loop share; the check may wake once more after the
// network is gone, so it holds no pointer to it after `ended`.
struct CheckLoop {
  // The timer is built on the network's executor, the same one the command loop runs on, so the
  // command loop's cancel() acts on the wait the check loop is in.
  explicit CheckLoop(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  // Set only by the command loop once it stops; the check loop reads it after every wake, before
  // it touches the network.
  bool ended = false;
};

// The shared_ptr keeps CheckLoop alive for both loops, while `network` is used only as long as
// `ended` is false.
asio::awaitable<void> check_loop(std::shared_ptr<CheckLoop> loop, P2PNetwork* network,
                                 std::chrono::milliseconds interval) {
  for (;;) {
    loop->timer.expires_after(interval);
    // redirect_error makes a cancelled wait return with an error code instead of throwing; the
    // code is not looked at, because `ended` alone tells a shutdown from a normal expiry.
    boost::system::error_code error;
    co_await loop->timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // A wake that comes after shutdown, whether from cancel() or a timer that had already fired,
    // stops here without using `network`.
    if (loop->ended) co_return;
    // The next expiry is set only after this returns, so checks are spaced by the interval plus
    // the check's own run time: a 5 s interval and a 10 ms check put checks about 5.01 s apart.
    network->check_mesh_health();
  }
}

// Copies the key's bytes into a string one for one, without checking them, for DHT results and log
// lines.
std::string text_of(const libp2p::kad::RecordKey& key) { return std::string(key.begin(), key.end()); }

}  // namespace

// `self` lives in this coroutine's frame until the awaited body ends, so the raw pointer the body
// captures stays valid for its whole run.
asio::awaitable<void> P2PNetwork::run(std::unique_ptr<P2PNetwork> self, std::chrono::milliseconds check_interval) {
  P2PNetwork* network = self.get();
  auto body = [network, check_interval]() -> asio::awaitable<void> {
    // One CheckLoop per run, shared with the check coroutine spawned next.
    auto loop = std::make_shared<CheckLoop>(network->executor());
    // The check loop runs beside the command loop; it is not awaited, and it stops through
    // `ended`.
    platform::spawn(network->executor(), check_loop(loop, network, check_interval));
    for (;;) {
      std::optional<NetworkCommand> command = co_await network->command_receiver.recv();
      // An empty receive ends the loop; the log below takes this to mean every command sender is
      // gone.
      if (!command) break;
      network->handle_command(std::move(*command));
    }
    // `ended` is set before cancel() so that the wait cancel() completes already finds it true.
    loop->ended = true;
    loop->timer.cancel();
    LOG_DEBUG("every command sender is gone; closing {} peer connections", network->connected_peers.size());
    // Awaiting the swarm's stop means run() finishes only after the peer connections are closed.
    auto stopping = network->swarm->stop();
    co_await std::move(stopping);
  };
  // The body is spawned on the network's executor and awaited, so all of it runs there whatever
  // executor called run().
  auto on_strand = asio::co_spawn(network->executor(), body(), asio::use_awaitable);
  co_await std::move(on_strand);
  // Set only after the swarm has stopped.
  network->stopped_ = true;
}

// Never waits: try_send either takes the event now or gives it back as an error.
void P2PNetwork::emit(NetworkEvent event) {
  const auto sent = event_sender.try_send(event);
  if (sent) return;
  // Only a full queue counts as a drop; any other send error leaves both counters as they are.
  if (sent.error() == platform::ChannelErrc::full) {
    ++dropped_events;
    // dropped_events keeps growing for the network's life, while dropped_since_check is reported
    // and zeroed by each mesh check.
    ++dropped_since_check;
  }
  // `event` goes here; a SyncRequest's channel resets the peer's stream as it goes.
}

// ---- commands --------------------------------------------------------------------------------

void P2PNetwork::handle_command(NetworkCommand command) {
  auto& members = *behaviour;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, NetworkCommand::Dial>) {
          // A failed dial is only logged; the command is not retried.
          if (const auto dialed = swarm->dial(c.address); !dialed) {
            LOG_WARN("Failed to dial {}: {}", c.address, dialed.error().debug());
          }
        } else if constexpr (std::is_same_v<T, NetworkCommand::Broadcast>) {
          if (const auto published = members.gossipsub.publish(topic, c.data); !published) {
            LOG_WARN("Failed to publish message: {}", published.error().text(libp2p::gossipsub::Config{}.max_transmit_size));
          }
        } else if constexpr (std::is_same_v<T, NetworkCommand::PutDHT>) {
          (void)members.kademlia.put_record(libp2p::kad::RecordKey(c.key.begin(), c.key.end()), std::move(c.value));
        } else if constexpr (std::is_same_v<T, NetworkCommand::GetDHT>) {
          (void)members.kademlia.get_record(libp2p::kad::RecordKey(c.key.begin(), c.key.end()));
        } else if constexpr (std::is_same_v<T, NetworkCommand::RequestStatus>) {
          (void)members.sync.send_request(c.peer, SyncMessage{SyncMessage::GetStatus{}});
        } else if constexpr (std::is_same_v<T, NetworkCommand::RequestBlocks>) {
          (void)members.sync.send_request(
              c.peer, SyncMessage{sync_protocol::BlockRangeRequest(c.from_height, c.to_height)});
        } else if constexpr (std::is_same_v<T, NetworkCommand::SendSyncResponse>) {
          // The response's encoded size is checked before it is sent, so a response over
          // kMaxSyncResponseBytes never reaches the wire.
          if (const std::size_t size = encoded_size(c.response); size > kMaxSyncResponseBytes) {
            // Dropping the channel resets the stream: the requester fails now, not at its limit.
            LOG_WARN("Sync response of {} bytes exceeds the limit of {} bytes; resetting the stream", size,
                     kMaxSyncResponseBytes);
            // The named local takes the channel and is destroyed at the end of this branch, which
            // is where the stream gets reset.
            SyncChannel dropped = std::move(c.channel);
          } else if (!c.channel.send(std::move(c.response))) {
            // A false send means the request is already over; this is normal, so it is logged at
            // debug level only.
            LOG_DEBUG("sync response dropped: the request is over");
          }
        }
      },
      command.value);
}

// ---- swarm events ----------------------------------------------------------------------------

void P2PNetwork::handle_swarm_event(const libp2p::SwarmEvent& event) {
  if (const auto* established = std::get_if<libp2p::ConnectionEstablished>(&event)) {
    // num_established == 1 marks the first connection to a peer, and the set insert keeps a
    // repeated event from announcing the peer twice; a second parallel connection (num_established
    // 2) emits nothing.
    if (established->num_established == 1 && connected_peers.insert(established->peer).second) {
      emit(NetworkEvent::PeerConnected{established->peer});
    }
  } else if (const auto* closed = std::get_if<libp2p::ConnectionClosed>(&event)) {
    // Only the last connection closing (0 left) of a peer that was announced emits
    // PeerDisconnected.
    if (closed->num_established == 0 && connected_peers.erase(closed->peer) > 0) {
      emit(NetworkEvent::PeerDisconnected{closed->peer});
    }
  }
}

// ---- member events ---------------------------------------------------------------------------

void P2PNetwork::handle_behaviour_event(ValidatorBehaviourEvent event) {
  if (auto* gossip = std::get_if<libp2p::gossipsub::Event>(&event)) {
    // Gossip on any other topic is dropped without a trace.
    if (auto* message = std::get_if<libp2p::gossipsub::MessageEvent>(gossip); message && message->topic == topic) {
      emit(NetworkEvent::Message{std::move(message->data), message->author});
    }
  } else if (const auto* kad = std::get_if<libp2p::kad::KademliaEvent>(&event)) {
    if (const auto* got = std::get_if<libp2p::kad::GetRecordResult>(kad)) {
      std::optional<std::vector<std::uint8_t>> value;
      // Every outcome other than found gives a DHTResult with no value, so not found and failed
      // look the same to the owner.
      if (got->outcome == libp2p::kad::GetRecordResult::Outcome::found) value = got->value;
      emit(NetworkEvent::DHTResult{text_of(got->key), std::move(value)});
    } else if (const auto* put = std::get_if<libp2p::kad::PutRecordResult>(kad)) {
      // A successful put is silent; only a failure is logged, as a timeout or as no peer storing a
      // copy.
      if (put->outcome != libp2p::kad::PutRecordResult::Outcome::ok) {
        LOG_WARN("Failed to store DHT record {}: {}", text_of(put->key),
                 put->outcome == libp2p::kad::PutRecordResult::Outcome::timeout ? "the query timed out"
                                                                               : "no peer stored a copy");
      }
    }
  } else if (auto* sync = std::get_if<SyncEvent>(&event)) {
    if (auto* request = std::get_if<SyncBehaviour::RequestReceived>(sync)) {
      // The channel travels with the event; if emit drops the event, the channel dies with it and
      // the peer's stream is reset.
      emit(NetworkEvent::SyncRequest(request->peer, std::move(request->request), std::move(request->channel)));
    } else if (auto* answer = std::get_if<SyncBehaviour::ResponseReceived>(sync)) {
      // Only status and block-range answers become events; any other answer is logged and dropped.
      if (auto* status = std::get_if<sync_protocol::StatusResponse>(&answer->response.value)) {
        emit(NetworkEvent::SyncStatusResponse{answer->peer, std::move(*status)});
      } else if (auto* range = std::get_if<sync_protocol::BlockRangeResponse>(&answer->response.value)) {
        emit(NetworkEvent::SyncBlockRangeResponse{answer->peer, std::move(*range)});
      } else {
        LOG_WARN("Unexpected sync response from {}: {}", answer->peer,
                 sync_protocol::debug_string(answer->response));
      }
    } else if (const auto* failure = std::get_if<libp2p::OutboundFailure>(sync)) {
      // Failures emit no NetworkEvent; the outbound kind is a warning, the inbound kind only
      // debug.
      LOG_WARN("Sync request to {} failed: {}: {}", failure->peer, libp2p::to_string(failure->kind), failure->error);
    } else if (const auto* inbound = std::get_if<libp2p::InboundFailure>(sync)) {
      LOG_DEBUG("sync request from {} failed: {}: {}", inbound->peer, libp2p::to_string(inbound->kind),
                inbound->error);
    }
  }
}

// ---- the mesh health check ---------------------------------------------------------------

void P2PNetwork::check_mesh_health(Clock::time_point now) {
  aux_time_1 = now;
  // Drops are reported once per check and the counter is zeroed, so each warning gives the count
  // since the last one.
  if (dropped_since_check > 0) {
    LOG_WARN("Event queue full, dropped {} events", dropped_since_check);
    dropped_since_check = 0;
  }
  auto& gossip = behaviour->gossipsub;
  const std::vector<PeerId> mesh = gossip.mesh_peers(topic);
  const std::vector<PeerId> subscribed = gossip.subscribed_peers(topic);
  const std::vector<PeerId> explicit_all = gossip.explicit_peers();
  // Explicit peers get every message but never join the mesh: reached are the mesh and the
  // connected explicit peers of the topic.
  std::unordered_set<PeerId, libp2p::PeerIdHash> reached(mesh.begin(), mesh.end());
  // An explicit peer counts only if it is subscribed to the topic: with explicit {A, B},
  // subscribed {A, C} and mesh {C}, reached is {C, A} and explicit_reached is 1.
  std::size_t explicit_reached = 0;
  for (const PeerId& peer : explicit_all) {
    if (std::find(subscribed.begin(), subscribed.end(), peer) == subscribed.end()) continue;
    ++explicit_reached;
    reached.insert(peer);
  }
  // Keeps only the last kAuxSamples reach counts.
  aux_samples.push_back(reached.size());
  while (aux_samples.size() > kAuxSamples) aux_samples.pop_front();
  LOG_DEBUG("MESH_HEALTH: {} peers reached (mesh={}, explicit={}, connected={})", reached.size(), mesh.size(),
            explicit_reached, subscribed.size());

  // A healthy check clears the run of failed repairs.
  if (reached.size() >= kMinMeshPeers) {
    repair_attempts = 0;
    return;
  }
  // With no subscribed peers, all_of is true, so an empty topic takes the hardening path rather
  // than a repair.
  const bool all_reached = std::all_of(subscribed.begin(), subscribed.end(),
                                       [&](const PeerId& peer) { return reached.contains(peer); });
  if (all_reached) {
    // Too few peers to reach more: harden without churning the topic.
    refresh_explicit_peers();
    repair_attempts = 0;
    // Redials at most once per kRedialInterval; aux_time_4 is stamped by redial_bootstrap_peers.
    if (now - aux_time_4 >= kRedialInterval) redial_bootstrap_peers(now);
    return;
  }
  repair_gossipsub_mesh();
  aux_time_2 = now;
  // repair_attempts is zeroed by a healthy check and by the all-reached path, so it counts checks
  // in a row that ended up here; at kNuclearRepairAttempts the nuclear repair runs.
  ++repair_attempts;
  if (repair_attempts >= kNuclearRepairAttempts) nuclear_repair(now);
}

// Redials without waiting for kRedialInterval, although the redial still stamps aux_time_4, then
// repairs the mesh and starts the attempt count again from zero.
void P2PNetwork::nuclear_repair(Clock::time_point now) {
  LOG_WARN("NUCLEAR_REPAIR: {} repairs did not restore the mesh; redialing bootstrap peers", repair_attempts);
  redial_bootstrap_peers(now);
  repair_gossipsub_mesh();
  repair_attempts = 0;
  aux_time_3 = now;
}

// Addresses are collected first and dialed after, so the log shows how many dials are made.
void P2PNetwork::redial_bootstrap_peers(Clock::time_point now) {
  aux_time_4 = now;
  std::vector<Multiaddr> dials;
  for (const std::string& text : bootstrap_peers) {
    std::string error;
    auto address = Multiaddr::parse(text, error);
    if (!address) continue;  // reported when the network was built
    const auto peer = extract_peer_id(*address);
    // An address with no peer id is always dialed; one whose peer is already connected is skipped.
    if (peer && connected_peers.contains(*peer)) continue;
    dials.push_back(std::move(*address));
  }
  LOG_INFO("REDIAL: dialing {} bootstrap peers", dials.size());
  for (const Multiaddr& address : dials) {
    // A failed dial is only logged; it is tried again only on a later redial.
    if (const auto dialed = swarm->dial(address); !dialed) {
      LOG_WARN("Failed to dial bootstrap peer {}: {}", address, dialed.error().debug());
    }
  }
}

}  // namespace networking::p2p
