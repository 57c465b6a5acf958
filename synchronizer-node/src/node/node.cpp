/*
 * Converts the node's description and capabilities to and from JSON, builds the node with a fresh
 * identity, and applies validator session messages to the shared session table. The readers fetch
 * every named key through json_record, then check each field in order and stop at the first
 * failure, so `error` holds that one message. handle_validator_message is driven by
 * validator_message_task, one task per link, so each link's messages are applied in arrival order.
 * Ownership checks keep one validator from changing a session another announced. Status changes
 * take the info lock only after any shard callback has returned.
 */
#include "synchronizer_node/node/node.hpp"

#include <array>
#include <utility>

#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "synchronizer_node/node/simple_session.hpp"

namespace synchronizer_node::node {

namespace {

using platform::Json;

// Indexed by the enum's value in both directions, so this order must match SynchronizerStatus's
// declaration order.
constexpr std::array<std::string_view, 5> kStatusNames = {
    "Registering", "WaitingForValidator", "Connected", "Active", "Disconnected"};

constexpr std::string_view kCapabilitiesRecord = "SynchronizerCapabilities";
// Order matters: the reader indexes the found fields by position, f[0] being max_sessions and so
// on.
constexpr std::array<std::string_view, 4> kCapabilitiesKeys = {
    "max_sessions", "supported_protocols", "bandwidth_mbps", "storage_gb"};

constexpr std::string_view kInfoRecord = "SynchronizerInfo";
// Position i here is f[i] in synchronizer_info_from_json.
constexpr std::array<std::string_view, 8> kInfoKeys = {
    "synchronizer_id", "peer_id",      "public_key",     "endpoints",
    "region",          "capabilities", "last_heartbeat", "status"};

// Reads an unsigned integer and narrows it: 4294967295 passes, 4294967296 sets the 32-bit error.
// The message always names the capabilities record.
std::optional<std::uint32_t> u32_field(const Json& value, std::string_view key,
                                       std::string& error) {
  const auto number =
      platform::json_record::unsigned_integer(value, kCapabilitiesRecord, key, error);
  if (!number) return std::nullopt;
  if (*number > UINT32_MAX) {
    error = fmt::format("{}: \"{}\" must fit in 32 bits", kCapabilitiesRecord, key);
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*number);
}

// Accepts only an array with exactly as many elements as the key has bytes, each an unsigned JSON
// integer from 0 to 255. A negative, fractional or 256 element fails the whole key, and every
// failure gets the same message.
std::optional<platform::Ed25519PublicKey> public_key_field(const Json& value, std::string& error) {
  platform::Ed25519PublicKey key{};
  bool fits = value.is_array() && value.size() == key.size();
  for (std::size_t i = 0; fits && i < key.size(); ++i) {
    fits = value[i].is_number_unsigned() && value[i].get<std::uint64_t>() <= 255;
    if (fits) key[i] = static_cast<std::uint8_t>(value[i].get<std::uint64_t>());
  }
  if (!fits) {
    error = "SynchronizerInfo: \"public_key\" must be an array of 32 bytes";
    return std::nullopt;
  }
  return key;
}

// Whether an entry announced by `owner` may be acted on by a message from `sender`.
bool announced_by(const SessionState& session, std::string_view sender) {
  // Ids are compared exactly, with no normalisation.
  return session.validator_id == sender;
}

void warn_foreign_session(std::string_view sender, const platform::Uuid& session_id,
                          std::string_view owner) {
  // Ids are masked because a direct registration's id is a URL as typed and may carry user info.
  LOG_WARN("Ignoring message from validator {} about session {}, which validator {} announced",
           platform::mask_url_userinfo(sender), session_id.to_string(),
           platform::mask_url_userinfo(owner));
}

}  // namespace

std::string_view to_string(SynchronizerStatus status) {
  // at() throws for a value outside the five named ones instead of reading past the table.
  return kStatusNames.at(static_cast<std::size_t>(status));
}

std::optional<SynchronizerStatus> synchronizer_status_from_string(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    // Exact, case-sensitive match: "active" finds nothing.
    if (kStatusNames[i] == text) return static_cast<SynchronizerStatus>(i);
  }
  return std::nullopt;
}

Json to_json(const SynchronizerCapabilities& capabilities) {
  return Json{{"bandwidth_mbps", capabilities.bandwidth_mbps},
              {"max_sessions", capabilities.max_sessions},
              {"storage_gb", capabilities.storage_gb},
              {"supported_protocols", capabilities.supported_protocols}};
}

Json to_json(const SynchronizerInfo& info) {
  // The public key goes out as a JSON array of numbers, the form public_key_field reads back.
  return Json{{"synchronizer_id", info.synchronizer_id},
              {"peer_id", info.peer_id},
              {"public_key", info.public_key},
              {"endpoints", info.endpoints},
              {"region", info.region},
              {"capabilities", to_json(info.capabilities)},
              {"last_heartbeat", platform::format_rfc3339(info.last_heartbeat)},
              {"status", to_string(info.status)}};
}

std::optional<SynchronizerCapabilities> synchronizer_capabilities_from_json(const Json& value,
                                                                            std::string& error) {
  if (!value.is_object()) {
    error = "SynchronizerCapabilities: expected an object";
    return std::nullopt;
  }
  const auto found =
      platform::json_record::fields(value, kCapabilitiesRecord, kCapabilitiesKeys, error);
  if (!found) return std::nullopt;
  const auto& f = *found;
  // Each field is read only if the one before succeeded, so `error` keeps the first failing key's
  // message. For example, a bad max_sessions skips the other three reads.
  auto max_sessions = u32_field(*f[0], kCapabilitiesKeys[0], error);
  auto protocols = max_sessions ? platform::json_record::texts(*f[1], kCapabilitiesRecord,
                                                               kCapabilitiesKeys[1], error)
                                : std::nullopt;
  auto bandwidth = protocols ? u32_field(*f[2], kCapabilitiesKeys[2], error) : std::nullopt;
  auto storage = bandwidth ? u32_field(*f[3], kCapabilitiesKeys[3], error) : std::nullopt;
  if (!storage) return std::nullopt;
  return SynchronizerCapabilities{*max_sessions, std::move(*protocols), *bandwidth, *storage};
}

std::optional<SynchronizerInfo> synchronizer_info_from_json(const Json& value,
                                                            std::string& error) {
  if (!value.is_object()) {
    error = "SynchronizerInfo: expected an object";
    return std::nullopt;
  }
  const auto found = platform::json_record::fields(value, kInfoRecord, kInfoKeys, error);
  if (!found) return std::nullopt;
  const auto& f = *found;
  using platform::json_record::text;
  using platform::json_record::texts;
  SynchronizerInfo info;
  // Same chain as the capabilities reader: id, peer id, key, endpoints, region, then the nested
  // capabilities, whose own error text is kept.
  auto id = text(*f[0], kInfoRecord, kInfoKeys[0], error);
  auto peer_id = id ? text(*f[1], kInfoRecord, kInfoKeys[1], error) : std::nullopt;
  auto key = peer_id ? public_key_field(*f[2], error) : std::nullopt;
  auto endpoints = key ? texts(*f[3], kInfoRecord, kInfoKeys[3], error) : std::nullopt;
  auto region = endpoints ? text(*f[4], kInfoRecord, kInfoKeys[4], error) : std::nullopt;
  auto capabilities =
      region ? synchronizer_capabilities_from_json(*f[5], error) : std::nullopt;
  if (!capabilities) return std::nullopt;
  // last_heartbeat must be text that parses as RFC 3339; a number and an unparsable string get the
  // same message.
  const auto heartbeat =
      f[6]->is_string() ? platform::parse_rfc3339(f[6]->get_ref<const std::string&>())
                        : std::nullopt;
  if (!heartbeat) {
    error = "SynchronizerInfo: \"last_heartbeat\" must be an RFC 3339 date-time";
    return std::nullopt;
  }
  // status must spell one of the five names exactly.
  const auto status = f[7]->is_string()
                          ? synchronizer_status_from_string(f[7]->get_ref<const std::string&>())
                          : std::nullopt;
  if (!status) {
    error = "SynchronizerInfo: \"status\" must name a status";
    return std::nullopt;
  }
  return SynchronizerInfo{std::move(*id),        std::move(*peer_id),
                          *key,                  std::move(*endpoints),
                          std::move(*region),    std::move(*capabilities),
                          platform::to_time_point(*heartbeat), *status};
}

std::string to_string(const ConnectionStatus& status) {
  // One overload per alternative, so a new ConnectionStatus alternative without an overload here
  // fails to compile.
  struct Text {
    std::string operator()(const ConnectionStatus::Pending&) const { return "Pending"; }
    std::string operator()(const ConnectionStatus::Connecting&) const { return "Connecting"; }
    std::string operator()(const ConnectionStatus::Connected&) const { return "Connected"; }
    std::string operator()(const ConnectionStatus::Failed& failed) const {
      // The error text is quoted and escaped, so quotes or newlines in it cannot break the
      // surrounding text.
      return "Failed(" + platform::debug_quote(failed.error) + ")";
    }
  };
  return std::visit(Text{}, status.value);
}

std::shared_ptr<SynchronizerNode> SynchronizerNode::create(std::string synchronizer_id,
                                                           std::string region,
                                                           std::string discovery_gateway) {
  // Each call draws a new key pair and peer id, so the node's identity changes at every start.
  auto signing_key = platform::Ed25519SigningKey::generate();
  std::string peer_id = "sync-" + platform::Uuid::random_v4().to_string();
  return std::make_shared<SynchronizerNode>(Token{}, std::move(synchronizer_id),
                                            std::move(region), std::move(discovery_gateway),
                                            std::move(signing_key), std::move(peer_id));
}

namespace {

// The region filter holds only the node's own region.
networking::DiscoveryConfig discovery_config(std::string gateway_url, const std::string& region) {
  networking::DiscoveryConfig config;
  config.max_validators = kDiscoveryMaxValidators;
  config.gateway_url = std::move(gateway_url);
  config.region_filter = {region};
  config.heartbeat_interval = kDiscoveryHeartbeatInterval;
  config.refresh_interval = kDiscoveryRefreshInterval;
  return config;
}

}  // namespace

// Members initialise in declaration order. signing_key_ is declared last, so verifying_key() is
// read for info and verifying_key before the key is moved. peer_id and region are copied, not
// moved, because each is used twice.
SynchronizerNode::SynchronizerNode(Token, std::string synchronizer_id, std::string region,
                                   std::string discovery_gateway,
                                   platform::Ed25519SigningKey signing_key, std::string peer_id)
    : info(SynchronizerInfo{std::move(synchronizer_id), peer_id, signing_key.verifying_key(),
                            {}, region, SynchronizerCapabilities{},
                            std::chrono::system_clock::now(), SynchronizerStatus::Registering}),
      session_manager(std::make_shared<SimpleSessionManager>()),
      discovery_client(discovery_config(std::move(discovery_gateway), region), peer_id),
      events(kEventCapacity),
      verifying_key(signing_key.verifying_key()),
      signing_key_(std::move(signing_key)) {}

// Statuses are read link by link, so one can change right after it is read.
std::vector<std::string> SynchronizerNode::get_connected_validators() const {
  std::vector<std::string> ids;
  validator_links.for_each([&](const std::string& id, const ValidatorConnection& link) {
    if (std::holds_alternative<ConnectionStatus::Connected>(link.status.value)) {
      ids.push_back(id);
    }
  });
  return ids;
}

boost::asio::awaitable<HandleResult> SynchronizerNode::handle_validator_message(
    std::string validator_id, networking::SessionMessage message) {
  using Type = networking::SessionMessageType;
  const platform::Uuid& session_id = message.session_id;

  if (const auto* open = std::get_if<Type::Connect>(&message.kind.value)) {
    const Time started = std::chrono::system_clock::now();
    const Time last_activity = std::chrono::system_clock::now();
    // bytes_transferred starts at 0 and both times are now, so a renewed Connect also resets the
    // byte count and start time.
    SessionState state{validator_id, open->coder_id, session_id, 0, started, last_activity};
    // Replace only an entry this validator announced; insert when there is none. The loop
    // covers the entry vanishing or appearing between the two map operations.
    std::optional<std::string> owner;
    for (;;) {
      const bool present = sessions.with(session_id, [&](SessionState& existing) {
        if (announced_by(existing, validator_id)) {
          existing = state;
        } else {
          owner = existing.validator_id;
        }
      });
      // with returns whether the entry existed. If it did, it was either replaced or its owner
      // recorded, and the loop ends.
      if (present) break;
      bool inserted = false;
      // The factory runs only when no entry exists. If another task inserted first, inserted stays
      // false and the loop goes back to with.
      sessions.get_or_insert(session_id, [&] {
        inserted = true;
        return state;
      });
      if (inserted) break;
    }
    // A foreign owner leaves the session untouched, with no event and no status change.
    if (owner) {
      warn_foreign_session(validator_id, session_id, *owner);
      co_return HandleResult{};
    }
    LOG_INFO("Session request from coder {} via validator {}", open->coder_id,
             platform::mask_url_userinfo(validator_id));
    events.send(SynchronizerEvent{SynchronizerEvent::SessionStarted{session_id}});
    // The info lock is taken only after the shard callbacks have returned, as the lock order
    // needs.
    auto guard = co_await info.write();
    guard->status = SynchronizerStatus::Active;
  } else if (std::holds_alternative<Type::Disconnect>(message.kind.value)) {
    // Only the announcing validator can remove its entry, and one validator's messages are
    // applied one at a time, so the owner seen here is still the owner at the erase.
    std::optional<std::string> owner;
    sessions.with_shared(session_id, [&](const SessionState& existing) {
      if (!announced_by(existing, validator_id)) owner = existing.validator_id;
    });
    if (owner) {
      warn_foreign_session(validator_id, session_id, *owner);
      co_return HandleResult{};
    }
    // An unknown session also reaches here: erase does nothing, but SessionEnded is still sent.
    sessions.erase(session_id);
    events.send(SynchronizerEvent{SynchronizerEvent::SessionEnded{session_id}});
  } else if (const auto* traffic = std::get_if<Type::Snapshot>(&message.kind.value)) {
    const Time now = std::chrono::system_clock::now();
    std::optional<std::string> owner;
    // For an unknown session with does nothing, so its traffic is dropped without a warning.
    sessions.with(session_id, [&](SessionState& session) {
      if (!announced_by(session, validator_id)) {
        owner = session.validator_id;
        return;
      }
      session.last_activity = now;
      // Counts payload bytes only: snapshots of 100, 200 and 50 bytes make 350.
      session.bytes_transferred += traffic->data.size();
    });
    if (owner) warn_foreign_session(validator_id, session_id, *owner);
  }
  co_return HandleResult{};
}

boost::asio::awaitable<void> validator_message_task(std::shared_ptr<SynchronizerNode> node,
                                                    SessionMessageReceiver messages,
                                                    std::string validator_id) {
  for (;;) {
    // recv yields nothing once every sender is gone and the channel is drained, which ends the
    // task.
    std::optional<networking::SessionMessage> message = co_await messages.recv();
    if (!message) co_return;
    const HandleResult handled =
        co_await node->handle_validator_message(validator_id, std::move(*message));
    // A failed message is logged, and the loop goes on to the next.
    if (!handled) LOG_ERROR("Error handling validator message: {}", handled.error());
  }
}

}  // namespace synchronizer_node::node
