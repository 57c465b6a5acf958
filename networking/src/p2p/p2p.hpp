// The validator overlay: a libp2p swarm of the ValidatorBehaviour, driven through two bounded
// queues. The owner sends NetworkCommand values in and receives NetworkEvent values out;
// P2PNetwork::run carries out the commands, reports what happens and keeps the gossip mesh
// healthy.
//
// Built by P2PNetwork::create: the key file ./validator-data/p2p.key, gossipsub on the topic
// "validator-network/1.0.0" (signed messages only), Kademlia on "/validator-dht/1.0.0" in
// server mode, ping, identify ("/brenvoskel/1.0.0") and block sync on
// "/brenvoskel/sync/1.0.0", over TCP with Noise and Yamux.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include "networking/libp2p/multiaddr.hpp"
#include "networking/libp2p/peer_id.hpp"
#include "networking/libp2p/swarm.hpp"
#include "networking/p2p/validator_behaviour.hpp"
#include "networking/sync_protocol/messages.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"

namespace networking::p2p {

inline constexpr std::string_view kLogTarget = "networking::p2p";

inline constexpr std::string_view kTopic = "validator-network/1.0.0";
inline constexpr std::string_view kIdentityPath = "./validator-data/p2p.key";
inline constexpr std::string_view kProtocolVersion = "/brenvoskel/1.0.0";
inline constexpr std::string_view kDhtProtocol = "/validator-dht/1.0.0";
inline constexpr std::uint16_t kExternalPort = 9000;
inline constexpr std::size_t kCommandQueueCapacity = 256;
inline constexpr std::size_t kEventQueueCapacity = 16384;
inline constexpr std::size_t kAuxSamples = 6;
// The mesh health check: fewer reached peers than this is hardened.
inline constexpr std::size_t kMinMeshPeers = 5;
inline constexpr std::chrono::seconds kMeshCheckInterval{10};
// Failed repairs in a row before the bootstrap peers are dialled again as well.
inline constexpr std::uint64_t kNuclearRepairAttempts = 3;
inline constexpr std::chrono::seconds kRedialInterval{30};
// The payload of a repair announcement: this prefix and our peer id.
inline constexpr std::string_view kMeshRepairPrefix = "mesh_repair:";

using sync_protocol::SyncMessage;
using Clock = std::chrono::steady_clock;

// What the owner asks the overlay to do. Moved, never copied.
struct NetworkCommand {
  struct Dial {
    libp2p::Multiaddr address;
  };
  struct Broadcast {
    std::vector<std::uint8_t> data;
  };
  struct PutDHT {
    std::string key;
    std::vector<std::uint8_t> value;
  };
  struct GetDHT {
    std::string key;
  };
  struct RequestStatus {
    libp2p::PeerId peer;
  };
  struct RequestBlocks {
    libp2p::PeerId peer;
    std::uint64_t from_height = 0;
    std::uint64_t to_height = 0;
  };
  struct SendSyncResponse {
    SyncChannel channel;
    SyncMessage response;
  };
  using Value = std::variant<Dial, Broadcast, PutDHT, GetDHT, RequestStatus, RequestBlocks, SendSyncResponse>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  NetworkCommand(T&& value) : value(std::forward<T>(value)) {}  // NOLINT: implicit by design
  NetworkCommand(NetworkCommand&&) noexcept = default;
  NetworkCommand& operator=(NetworkCommand&&) noexcept = default;
  NetworkCommand(const NetworkCommand&) = delete;
  NetworkCommand& operator=(const NetworkCommand&) = delete;

  Value value;
};

// What the overlay reports to its owner. Every event but SyncRequest copies with its own bytes.
struct NetworkEvent {
  struct PeerConnected {
    libp2p::PeerId peer;
  };
  struct PeerDisconnected {
    libp2p::PeerId peer;
  };
  // A gossip message of the topic; `source` is its author, whose signature it carries.
  struct Message {
    std::vector<std::uint8_t> data;
    libp2p::PeerId source;
  };
  struct DHTResult {
    std::string key;
    std::optional<std::vector<std::uint8_t>> value;  // nothing: not found, or the lookup timed out
  };
  struct SyncStatusResponse {
    libp2p::PeerId peer;
    sync_protocol::StatusResponse response;
  };
  struct SyncBlockRangeResponse {
    libp2p::PeerId peer;
    sync_protocol::BlockRangeResponse response;
  };
  // A peer's request; answer it once through `channel` (NetworkCommand::SendSyncResponse).
  // Dropping the channel unanswered resets the peer's stream.
  struct SyncRequest {
    SyncRequest(libp2p::PeerId peer_, SyncMessage request_, SyncChannel channel_)
        : peer(std::move(peer_)), request(std::move(request_)), channel(std::move(channel_)) {}
    SyncRequest(SyncRequest&&) noexcept = default;
    SyncRequest& operator=(SyncRequest&&) noexcept = default;
    // The reply channel is single-use: a copy is a programming error and stops the process.
    [[noreturn]] SyncRequest(const SyncRequest& other);
    SyncRequest& operator=(const SyncRequest&) = delete;

    libp2p::PeerId peer;
    SyncMessage request;
    SyncChannel channel;
  };
  using Value = std::variant<PeerConnected, PeerDisconnected, Message, DHTResult, SyncStatusResponse,
                             SyncBlockRangeResponse, SyncRequest>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  NetworkEvent(T&& value) : value(std::forward<T>(value)) {}  // NOLINT: implicit by design

  Value value;
};

// "Dial(/ip4/...)", "Broadcast(12 bytes)", "SendSyncResponse(...)" and so on.
std::string debug_string(const NetworkCommand& command);
// "PeerConnected(12D3...)", "DHTResult(key, true)", "SyncRequest(12D3..., GetStatus)" and so on.
std::string debug_string(const NetworkEvent& event);

struct PeerInfo {
  std::string peer_id;
  std::vector<std::string> addresses;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct NetworkStats {
  std::uint64_t connected_peers = 0;
  std::uint64_t mesh_peers = 0;
  std::uint64_t explicit_peers = 0;
  std::uint64_t repair_count = 0;
  std::uint64_t dropped_events = 0;
  friend bool operator==(const NetworkStats&, const NetworkStats&) = default;
};

// Read from an object by key or an array by position; on failure nothing, with `error` naming
// "struct PeerInfo" / "struct NetworkStats" and the key.
std::optional<PeerInfo> peer_info_from_json(const platform::Json& value, std::string& error);
std::optional<NetworkStats> network_stats_from_json(const platform::Json& value, std::string& error);

// The overlay's gossip settings: the gossipsub defaults with a 1 s heartbeat, D 12, D_lo 8,
// D_hi 16, D_out 4, 60 s fanout and duplicate cache, forwarding without an application verdict.
libp2p::gossipsub::Config gossip_settings();

// Why the overlay could not be built: the identity, gossipsub, Noise, listener or subscription
// error's text.
struct NetworkError {
  std::string message;
};

class P2PNetwork;

struct NewNetwork {
  std::unique_ptr<P2PNetwork> network;
  platform::ChannelSender<NetworkCommand> command_sender;
  platform::ChannelReceiver<NetworkEvent> event_receiver;
};

class P2PNetwork {
 public:
  // Builds the overlay on the current runtime's workers, listening on `listen_addr`, dialling
  // `bootstrap_peers` and advertising /ip4/<external_ip>/tcp/9000 when `external_ip` is a
  // dotted-quad IPv4 address (anything else is skipped). Blocking (the key file); call it from
  // a thread of the runtime.
  static boost::system::result<NewNetwork, NetworkError> create(libp2p::Multiaddr listen_addr,
                                                                 std::vector<std::string> bootstrap_peers,
                                                                 std::optional<std::string> external_ip);

  // Runs the overlay on the swarm's strand until every command sender is gone, then closes
  // its connections (GoAway) and stops. Swarm events, member events, commands and the mesh
  // check never run at once. `check_interval` is the period of check_mesh_health.
  static boost::asio::awaitable<void> run(std::unique_ptr<P2PNetwork> self,
                                          std::chrono::milliseconds check_interval = kMeshCheckInterval);

  P2PNetwork(const P2PNetwork&) = delete;
  P2PNetwork& operator=(const P2PNetwork&) = delete;
  // Stops the swarm if run did not. Off the runtime's workers it waits for that, so the
  // listeners are closed when it returns; on a worker (with one worker, the very thread the
  // swarm needs) it leaves the stop to the swarm's strand and returns at once.
  ~P2PNetwork();

  // The driver's steps; on the swarm strand.
  void handle_command(NetworkCommand command);
  void handle_swarm_event(const libp2p::SwarmEvent& event);
  void handle_behaviour_event(ValidatorBehaviourEvent event);
  void check_mesh_health(Clock::time_point now = Clock::now());
  void nuclear_repair(Clock::time_point now = Clock::now());
  void redial_bootstrap_peers(Clock::time_point now = Clock::now());

  // Mesh maintenance; on the swarm strand.
  void repair_gossipsub_mesh();
  void refresh_explicit_peers();
  static std::optional<libp2p::PeerId> extract_peer_id(const libp2p::Multiaddr& address);

  // On the swarm strand.
  NetworkStats stats() const;
  // The swarm's strand: where the steps above run.
  const libp2p::Swarm::Strand& executor() const noexcept { return swarm->executor(); }

  // The behaviour lives before the swarm, which calls it until its stop.
  std::unique_ptr<ValidatorBehaviour> behaviour;
  std::shared_ptr<libp2p::Swarm> swarm;
  std::string topic;
  std::vector<std::string> bootstrap_peers;
  std::deque<std::uint64_t> aux_samples;
  // The last mesh check, repair, nuclear repair and redial of the bootstrap peers.
  Clock::time_point aux_time_1, aux_time_2, aux_time_3, aux_time_4;
  platform::ChannelReceiver<NetworkCommand> command_receiver;
  platform::ChannelSender<NetworkEvent> event_sender;
  std::set<libp2p::PeerId> connected_peers;
  libp2p::PeerId local_peer_id;
  std::uint64_t repair_count = 0;
  std::uint64_t repair_attempts = 0;
  // Events the full event queue refused: in all, and since the last mesh check.
  std::uint64_t dropped_events = 0;
  std::uint64_t dropped_since_check = 0;

 private:
  P2PNetwork(platform::ChannelReceiver<NetworkCommand> commands, platform::ChannelSender<NetworkEvent> events,
             libp2p::PeerId local);
  void emit(NetworkEvent event);

  // Where the swarm's and the members' callbacks reach this network; cut off when the network
  // goes while its swarm is still stopping.
  struct CallbackTarget;
  std::shared_ptr<CallbackTarget> callbacks_;
  bool stopped_ = false;
};

}  // namespace networking::p2p
