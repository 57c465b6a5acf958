// The node's shared state: its own description, its identity key, the tables of validator
// links and validator-announced sessions, the native session manager, the discovery gateway
// client and the broadcast of node events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "networking/discovery_client.hpp"
#include "networking/messages.hpp"
#include "platform/async_rwlock.hpp"
#include "platform/broadcast.hpp"
#include "platform/channel.hpp"
#include "platform/ed25519.hpp"
#include "platform/json.hpp"
#include "platform/sharded_map.hpp"
#include "platform/uuid.hpp"

namespace synchronizer_node::node {

class SimpleSessionManager;

inline constexpr std::string_view kLogTarget = "synchronizer_node::node";

using Time = std::chrono::system_clock::time_point;

// Capacity of the node event broadcast and of each validator link's message channel.
inline constexpr std::size_t kEventCapacity = 1000;
inline constexpr std::size_t kLinkChannelCapacity = 1000;

// The settings the node passes to its discovery gateway client.
inline constexpr std::uint64_t kDiscoveryMaxValidators = 20;
inline constexpr std::chrono::seconds kDiscoveryHeartbeatInterval{120};
inline constexpr std::chrono::seconds kDiscoveryRefreshInterval{600};

struct SynchronizerCapabilities {
  std::uint32_t max_sessions = 100;
  std::vector<std::string> supported_protocols{"v1"};
  std::uint32_t bandwidth_mbps = 1000;
  std::uint32_t storage_gb = 10;

  friend bool operator==(const SynchronizerCapabilities&,
                         const SynchronizerCapabilities&) = default;
};

enum class SynchronizerStatus { Registering, WaitingForValidator, Connected, Active, Disconnected };

// The bare value name, "WaitingForValidator"; also the JSON form.
std::string_view to_string(SynchronizerStatus status);
std::optional<SynchronizerStatus> synchronizer_status_from_string(std::string_view text);

// The node's description.
struct SynchronizerInfo {
  std::string synchronizer_id;
  // "sync-" and a random version-4 UUID, drawn at every start.
  std::string peer_id;
  platform::Ed25519PublicKey public_key{};
  // The published endpoint URLs; empty until start-up has started the client transports.
  std::vector<std::string> endpoints;
  std::string region;
  SynchronizerCapabilities capabilities;
  // When the node was built; nothing updates it.
  Time last_heartbeat{};
  SynchronizerStatus status = SynchronizerStatus::Registering;

  friend bool operator==(const SynchronizerInfo&, const SynchronizerInfo&) = default;
};

// JSON forms with the field names as keys. Capabilities come out as an object of exactly its
// four keys; the info's public key as an array of 32 numbers, its time as RFC 3339 UTC text and
// its status as the bare value name. The readers want every key, refuse wrong types and ignore
// keys they do not name; on failure they return nothing and set `error`.
platform::Json to_json(const SynchronizerCapabilities& capabilities);
platform::Json to_json(const SynchronizerInfo& info);
std::optional<SynchronizerCapabilities> synchronizer_capabilities_from_json(
    const platform::Json& value, std::string& error);
std::optional<SynchronizerInfo> synchronizer_info_from_json(const platform::Json& value,
                                                            std::string& error);

// One node event, the item of SynchronizerNode::events.
struct SynchronizerEvent {
  struct Registered {
    friend bool operator==(const Registered&, const Registered&) = default;
  };
  struct ValidatorAssigned {
    std::string validator_id;
    std::string endpoint;
    friend bool operator==(const ValidatorAssigned&, const ValidatorAssigned&) = default;
  };
  struct ValidatorConnected {
    std::string validator_id;
    friend bool operator==(const ValidatorConnected&, const ValidatorConnected&) = default;
  };
  struct ValidatorConnectionFailed {
    std::string validator_id;
    std::string error;
    friend bool operator==(const ValidatorConnectionFailed&,
                           const ValidatorConnectionFailed&) = default;
  };
  struct SessionStarted {
    platform::Uuid session_id;
    friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
  };
  struct SessionEnded {
    platform::Uuid session_id;
    friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
  };

  std::variant<Registered, ValidatorAssigned, ValidatorConnected, ValidatorConnectionFailed,
               SessionStarted, SessionEnded>
      value;

  friend bool operator==(const SynchronizerEvent&, const SynchronizerEvent&) = default;
};

struct ConnectionStatus {
  struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Pending, Connecting, Connected, Failed> value;

  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// "Pending", "Connecting", "Connected", or Failed("error text") with the text quoted and
// escaped.
std::string to_string(const ConnectionStatus& status);

using SessionMessageSender = platform::ChannelSender<networking::SessionMessage>;
using SessionMessageReceiver = platform::ChannelReceiver<networking::SessionMessage>;

// One validator link.
struct ValidatorConnection {
  // The gateway's peer id, or for a direct registration the validator URL as typed.
  std::string validator_id;
  std::string endpoint;
  ConnectionStatus status{ConnectionStatus::Connected{}};
  // Where the link's session messages are fed in.
  std::optional<SessionMessageSender> message_tx;
  Time connected_at{};
};

// A pairing in progress; recorded and never read.
struct PendingConnection {
  std::string validator_id;
  std::string endpoint;
  ConnectionStatus status{ConnectionStatus::Pending{}};
  Time created_at{};
};

// A session announced by a validator.
struct SessionState {
  // The link that announced it; only that link's messages act on it.
  std::string validator_id;
  std::string coder_id;
  platform::Uuid session_id;
  // Sum of the payload lengths of the session's traffic messages.
  std::uint64_t bytes_transferred = 0;
  Time started_at{};
  // When the last traffic message was applied; the start time until then.
  Time last_activity{};
};

using HandleResult = boost::system::result<void, std::string>;

// One per process, held by std::shared_ptr: start-up keeps one handle and gives copies to every
// task and request handler. Every member is safe to use from any thread.
//
// Lock order: `info` is taken before a table's shard lock, never after it, and no shard lock
// is held across a co_await (the maps only take callbacks). Status changes take `info`'s
// exclusive lock briefly and hold nothing else.
class SynchronizerNode {
  struct Token {};

 public:
  // Draws the identity key and the peer id, builds the description with status Registering and
  // last_heartbeat now, the discovery client for `discovery_gateway` with the node's region as
  // its only region filter, the event broadcast (no receiver yet: events sent before the first
  // subscribe are lost) and empty tables. Writes no log line.
  static std::shared_ptr<SynchronizerNode> create(std::string synchronizer_id,
                                                  std::string region,
                                                  std::string discovery_gateway);

  SynchronizerNode(Token, std::string synchronizer_id, std::string region,
                   std::string discovery_gateway, platform::Ed25519SigningKey signing_key,
                   std::string peer_id);
  SynchronizerNode(const SynchronizerNode&) = delete;
  SynchronizerNode& operator=(const SynchronizerNode&) = delete;

  // The ids of the links whose status is Connected, in table order.
  std::vector<std::string> get_connected_validators() const;

  // Applies one message of the link of `validator_id` to `sessions`:
  //  - Connect opens the session (or renews one this validator opened before), sends
  //    SessionStarted and sets the status Active;
  //  - Disconnect removes the session and sends SessionEnded, also for an unknown session;
  //  - Snapshot adds its length to the session's byte count and renews its last activity;
  //  - QoSTest and Tick change nothing.
  // A message about a session that another validator announced is ignored (logged at WARN).
  // Never fails.
  boost::asio::awaitable<HandleResult> handle_validator_message(
      std::string validator_id, networking::SessionMessage message);

  // The node's description; status changes take the exclusive lock briefly.
  platform::AsyncRwLock<SynchronizerInfo> info;
  // Pairings by connection id; written by the gateway pairing, read by nothing.
  platform::ShardedMap<platform::Uuid, PendingConnection, platform::UuidHash> pending_connections;
  // Validator-announced sessions; their number is the node's active-session count.
  platform::ShardedMap<platform::Uuid, SessionState, platform::UuidHash> sessions;
  // The native session states, handed to the client transport server.
  const std::shared_ptr<SimpleSessionManager> session_manager;
  // Used only by the gateway path: registration under the exclusive lock, fetches under the
  // shared one.
  platform::AsyncRwLock<networking::DiscoveryClient> discovery_client;
  // Links by validator id; entries are replaced, never removed.
  platform::ShardedMap<std::string, ValidatorConnection> validator_links;
  // Node events; a failed send (no receiver) is ignored everywhere.
  const platform::BroadcastSender<SynchronizerEvent> events;
  // The public half of the identity key.
  const platform::Ed25519PublicKey verifying_key;

 private:
  // Drawn at every start and never stored, logged or served; nothing signs with it yet.
  const platform::Ed25519SigningKey signing_key_;
};

// Drains one gateway link's channel, applying each message in order with
// handle_validator_message; ends when every sender is gone and the channel is empty.
boost::asio::awaitable<void> validator_message_task(std::shared_ptr<SynchronizerNode> node,
                                                    SessionMessageReceiver messages,
                                                    std::string validator_id);

}  // namespace synchronizer_node::node
