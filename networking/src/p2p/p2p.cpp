#include "networking/p2p/p2p.hpp"

#include <array>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "networking/persistent_identity.hpp"
#include "platform/error.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace networking::p2p {

namespace record = platform::json_record;
using libp2p::Multiaddr;
using libp2p::PeerId;

// ---- commands and events -------------------------------------------------------------------

NetworkEvent::SyncRequest::SyncRequest(const SyncRequest& other) : peer(other.peer) {
  platform::fatal("SyncRequest cannot be cloned");
}

namespace {

struct CommandDebug {
  std::string operator()(const NetworkCommand::Dial& c) const { return fmt::format("Dial({})", c.address); }
  std::string operator()(const NetworkCommand::Broadcast& c) const {
    return fmt::format("Broadcast({} bytes)", c.data.size());
  }
  std::string operator()(const NetworkCommand::PutDHT& c) const {
    return fmt::format("PutDHT({}, {} bytes)", c.key, c.value.size());
  }
  std::string operator()(const NetworkCommand::GetDHT& c) const { return fmt::format("GetDHT({})", c.key); }
  std::string operator()(const NetworkCommand::RequestStatus& c) const {
    return fmt::format("RequestStatus({})", c.peer);
  }
  std::string operator()(const NetworkCommand::RequestBlocks& c) const {
    return fmt::format("RequestBlocks({}, {}, {})", c.peer, c.from_height, c.to_height);
  }
  std::string operator()(const NetworkCommand::SendSyncResponse&) const { return "SendSyncResponse(...)"; }
};

struct EventDebug {
  std::string operator()(const NetworkEvent::PeerConnected& e) const {
    return fmt::format("PeerConnected({})", e.peer);
  }
  std::string operator()(const NetworkEvent::PeerDisconnected& e) const {
    return fmt::format("PeerDisconnected({})", e.peer);
  }
  std::string operator()(const NetworkEvent::Message& e) const {
    return fmt::format("Message({}, {} bytes)", e.source, e.data.size());
  }
  std::string operator()(const NetworkEvent::DHTResult& e) const {
    return fmt::format("DHTResult({}, {})", e.key, e.value.has_value());
  }
  std::string operator()(const NetworkEvent::SyncStatusResponse& e) const {
    return fmt::format("SyncStatusResponse({}, height={})", e.peer, e.response.height);
  }
  std::string operator()(const NetworkEvent::SyncBlockRangeResponse& e) const {
    return fmt::format("SyncBlockRangeResponse({}, {} blocks)", e.peer, e.response.blocks.size());
  }
  std::string operator()(const NetworkEvent::SyncRequest& e) const {
    return fmt::format("SyncRequest({}, {})", e.peer, sync_protocol::debug_string(e.request));
  }
};

constexpr std::string_view kPeerInfoRecord = "struct PeerInfo";
constexpr std::array<std::string_view, 2> kPeerInfoKeys = {"peer_id", "addresses"};
constexpr std::string_view kStatsRecord = "struct NetworkStats";
constexpr std::array<std::string_view, 5> kStatsKeys = {"connected_peers", "mesh_peers", "explicit_peers",
                                                        "repair_count", "dropped_events"};

}  // namespace

std::string debug_string(const NetworkCommand& command) { return std::visit(CommandDebug{}, command.value); }
std::string debug_string(const NetworkEvent& event) { return std::visit(EventDebug{}, event.value); }

std::optional<PeerInfo> peer_info_from_json(const platform::Json& value, std::string& error) {
  const auto f = record::fields(value, kPeerInfoRecord, kPeerInfoKeys, error);
  if (!f) return std::nullopt;
  auto peer = record::text(*(*f)[0], kPeerInfoRecord, kPeerInfoKeys[0], error);
  if (!peer) return std::nullopt;
  auto addresses = record::texts(*(*f)[1], kPeerInfoRecord, kPeerInfoKeys[1], error);
  if (!addresses) return std::nullopt;
  return PeerInfo{std::move(*peer), std::move(*addresses)};
}

std::optional<NetworkStats> network_stats_from_json(const platform::Json& value, std::string& error) {
  const auto f = record::fields(value, kStatsRecord, kStatsKeys, error);
  if (!f) return std::nullopt;
  std::array<std::uint64_t, kStatsKeys.size()> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto n = record::unsigned_integer(*(*f)[i], kStatsRecord, kStatsKeys[i], error);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  return NetworkStats{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]};
}

// ---- construction ----------------------------------------------------------------------------

libp2p::gossipsub::Config gossip_settings() {
  libp2p::gossipsub::Config config;
  config.heartbeat_interval = std::chrono::seconds(1);
  config.mesh_n = 12;
  config.mesh_n_low = 8;
  config.mesh_n_high = 16;
  config.mesh_outbound_min = 4;
  config.fanout_ttl = std::chrono::seconds(60);
  config.duplicate_cache_time = std::chrono::seconds(60);
  config.validate_messages = false;  // forwarded without waiting for a verdict of ours
  return config;
}

namespace {

// "/ip4/<text>/tcp/9000" when `text` is a dotted-quad IPv4 address. Anything else could
// splice further components into the address we advertise ("1.2.3.4/tcp/80" would).
std::optional<Multiaddr> external_address(const std::string& text) {
  boost::system::error_code error;
  (void)boost::asio::ip::make_address_v4(text, error);
  if (error) return std::nullopt;
  std::string ignored;
  return Multiaddr::parse(fmt::format("/ip4/{}/tcp/{}", text, kExternalPort), ignored);
}

}  // namespace

// The callbacks run on the swarm strand, while the network may be dropped on any thread: the
// lock lets a callback under way on another thread finish before the network goes, and none
// starts after. Recursive, as a callback can set off another one on its thread.
struct P2PNetwork::CallbackTarget {
  std::recursive_mutex mutex;
  P2PNetwork* network = nullptr;

  template <class F>
  void call(F&& f) {
    const std::lock_guard lock(mutex);
    if (network != nullptr) f(*network);
  }
  void cut_off() {
    const std::lock_guard lock(mutex);
    network = nullptr;
  }
};

namespace {

// Whether this thread may block until the swarm's strand has run: it runs neither the strand
// nor the pool under it, and the pool is still running.
bool may_wait_for(const libp2p::Swarm::Strand& strand) {
  if (strand.running_in_this_thread()) return false;
  const boost::asio::any_io_executor inner = strand.get_inner_executor();
  const auto* pool = inner.target<boost::asio::io_context::executor_type>();
  return pool != nullptr && !pool->running_in_this_thread() && !pool->context().stopped();
}

// Holds the swarm and its members until the swarm has stopped, after which it calls neither.
boost::asio::awaitable<void> wind_down(std::shared_ptr<libp2p::Swarm> swarm,
                                       std::unique_ptr<ValidatorBehaviour> members) {
  co_await swarm->stop();
  swarm.reset();
  members.reset();
}

}  // namespace

P2PNetwork::P2PNetwork(platform::ChannelReceiver<NetworkCommand> commands,
                       platform::ChannelSender<NetworkEvent> events, PeerId local)
    : topic(kTopic),
      aux_time_1(Clock::now()),
      aux_time_2(aux_time_1),
      aux_time_3(aux_time_1),
      aux_time_4(aux_time_1),
      command_receiver(std::move(commands)),
      event_sender(std::move(events)),
      local_peer_id(std::move(local)),
      callbacks_(std::make_shared<CallbackTarget>()) {
  callbacks_->network = this;
}

boost::system::result<NewNetwork, NetworkError> P2PNetwork::create(Multiaddr listen_addr,
                                                                   std::vector<std::string> bootstrap_peers,
                                                                   std::optional<std::string> external_ip) {
  auto identity = load_or_create_identity(std::string(kIdentityPath));
  if (!identity) {
    const auto& e = identity.error();
    return NetworkError{e.cause.empty() ? e.message : fmt::format("{}: {}", e.message, e.cause)};
  }
  const PeerId local = identity->peer_id();
  LOG_INFO("P2P Network peer id: {}", local);

  ValidatorBehaviourConfig config;
  config.gossipsub = gossip_settings();
  if (const auto refusal = libp2p::gossipsub::validate(config.gossipsub)) {
    return NetworkError{fmt::format("Gossipsub config error: {}", *refusal)};
  }
  config.kademlia.protocol = std::string(kDhtProtocol);
  config.kademlia.query.timeout = std::chrono::seconds(60);
  config.identify.protocol_version = std::string(kProtocolVersion);
  config.identify.interval = std::chrono::seconds(60);
  config.identify.push_listen_addr_updates = true;
  config.sync.request_timeout = std::chrono::seconds(30);
  config.sync.max_concurrent_streams = 100;

  auto [command_sender, command_receiver] = platform::make_channel<NetworkCommand>(kCommandQueueCapacity);
  auto [event_sender, event_receiver] = platform::make_channel<NetworkEvent>(kEventQueueCapacity);
  std::unique_ptr<P2PNetwork> self(
      new P2PNetwork(std::move(command_receiver), std::move(event_sender), local));
  self->bootstrap_peers = bootstrap_peers;

  // The members and the swarm call back on the swarm strand, where the driver runs, for as
  // long as the network lives.
  self->behaviour = std::make_unique<ValidatorBehaviour>(
      std::move(config), *identity, [target = self->callbacks_](ValidatorBehaviourEvent event) {
        target->call([&](P2PNetwork& network) { network.handle_behaviour_event(std::move(event)); });
      });
  // The TCP transport (backlog 1024, Nagle on, no TTL), Noise, Yamux, the 10 s upgrade limit
  // and the 600 s idle close are the swarm's own settings.
  self->swarm = libp2p::Swarm::create(
      platform::worker_executor(), *identity, self->behaviour->members(), {},
      [target = self->callbacks_](const libp2p::SwarmEvent& event) {
        target->call([&](P2PNetwork& network) { network.handle_swarm_event(event); });
      });

  // Until start() no task of the swarm or its members runs, so the calls that belong on the
  // swarm strand are made here; their outcomes are reported below in the order of the steps.
  auto subscribed = self->behaviour->gossipsub.subscribe(self->topic);
  std::optional<Multiaddr> external;
  if (external_ip) external = external_address(*external_ip);
  if (external) self->swarm->add_external_address(*external);
  self->swarm->start();

  if (const auto listening = self->swarm->listen(listen_addr); !listening) {
    return NetworkError{listening.error()};
  }
  if (external) LOG_INFO("Added external address: {}", *external);
  for (const std::string& text : bootstrap_peers) {
    std::string error;
    const auto address = Multiaddr::parse(text, error);
    if (!address) {
      LOG_WARN("Invalid bootstrap multiaddr: {}", text);
      continue;
    }
    LOG_INFO("Dialing bootstrap peer: {}", *address);
    if (const auto dialed = self->swarm->dial(*address); !dialed) {
      LOG_WARN("Failed to dial bootstrap peer {}: {}", *address, dialed.error().debug());
    }
  }
  if (!subscribed) return NetworkError{subscribed.error()};

  LOG_INFO("PHASE 2: Mesh hardening enabled - min_peers={} check_interval={}s", kMinMeshPeers,
           kMeshCheckInterval.count());
  return NewNetwork{std::move(self), std::move(command_sender), std::move(event_receiver)};
}

P2PNetwork::~P2PNetwork() {
  if (stopped_ || !swarm) return;
  if (may_wait_for(swarm->executor())) {
    boost::asio::co_spawn(swarm->executor(), swarm->stop(), boost::asio::use_future).wait();
    return;
  }
  // Waiting here could wait for this very thread. What the swarm still reports while it stops
  // goes nowhere.
  callbacks_->cut_off();
  const boost::asio::any_io_executor strand = swarm->executor();
  platform::spawn(strand, wind_down(std::move(swarm), std::move(behaviour)));
}

NetworkStats P2PNetwork::stats() const {
  return NetworkStats{connected_peers.size(), behaviour->gossipsub.mesh_peers(topic).size(),
                      behaviour->gossipsub.explicit_peers().size(), repair_count, dropped_events};
}

}  // namespace networking::p2p
