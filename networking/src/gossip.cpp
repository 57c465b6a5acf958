#include "networking/gossip.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/json_record.hpp"

namespace networking {

namespace {

using platform::Json;
namespace record = platform::json_record;

constexpr std::string_view kTypeRecord = "enum GossipMessageType";
constexpr std::string_view kStateSyncRecord = "struct variant GossipMessageType::StateSync";
constexpr std::array<std::string_view, 2> kStateSyncKeys = {"height", "state_hash"};
constexpr std::string_view kHeartBeatRecord = "struct variant GossipMessageType::HeartBeat";
constexpr std::array<std::string_view, 2> kHeartBeatKeys = {"timestamp", "peer_count"};
constexpr std::string_view kMessageRecord = "struct GossipMessage";
constexpr std::array<std::string_view, 3> kMessageKeys = {"sender", "sequence", "message_type"};

std::optional<GossipMessageType> state_sync_from_json(const Json& value, std::string& error) {
  const auto f = record::fields(value, kStateSyncRecord, kStateSyncKeys, error);
  if (!f) return std::nullopt;
  auto height = record::unsigned_integer(*(*f)[0], kStateSyncRecord, kStateSyncKeys[0], error);
  if (!height) return std::nullopt;
  auto hash = record::text(*(*f)[1], kStateSyncRecord, kStateSyncKeys[1], error);
  if (!hash) return std::nullopt;
  return GossipMessageType{GossipMessageType::StateSync{*height, std::move(*hash)}};
}

std::optional<GossipMessageType> heart_beat_from_json(const Json& value, std::string& error) {
  const auto f = record::fields(value, kHeartBeatRecord, kHeartBeatKeys, error);
  if (!f) return std::nullopt;
  auto timestamp = record::unsigned_integer(*(*f)[0], kHeartBeatRecord, kHeartBeatKeys[0], error);
  if (!timestamp) return std::nullopt;
  auto peers = record::unsigned_integer(*(*f)[1], kHeartBeatRecord, kHeartBeatKeys[1], error);
  if (!peers) return std::nullopt;
  return GossipMessageType{GossipMessageType::HeartBeat{*timestamp, *peers}};
}

}  // namespace

std::optional<GossipMessageType> gossip_message_type_from_json(const Json& value,
                                                               std::string& error) {
  if (!value.is_object() || value.size() != 1) {
    error = fmt::format("{}: expected an object with one key, \"StateSync\" or \"HeartBeat\"",
                        kTypeRecord);
    return std::nullopt;
  }
  const auto variant = value.begin();
  const std::string& name = variant.key();
  if (name == "StateSync") return state_sync_from_json(variant.value(), error);
  if (name == "HeartBeat") return heart_beat_from_json(variant.value(), error);
  error = fmt::format("{}: unknown variant \"{}\", expected \"StateSync\" or \"HeartBeat\"",
                      kTypeRecord, name);
  return std::nullopt;
}

std::optional<GossipMessage> gossip_message_from_json(const Json& value, std::string& error) {
  const auto f = record::fields(value, kMessageRecord, kMessageKeys, error);
  if (!f) return std::nullopt;
  auto sender = record::text(*(*f)[0], kMessageRecord, kMessageKeys[0], error);
  if (!sender) return std::nullopt;
  auto sequence = record::unsigned_integer(*(*f)[1], kMessageRecord, kMessageKeys[1], error);
  if (!sequence) return std::nullopt;
  auto type = gossip_message_type_from_json(*(*f)[2], error);
  if (!type) return std::nullopt;
  return GossipMessage{std::move(*sender), *sequence, std::move(*type)};
}

GossipProtocol::GossipProtocol(std::size_t capacity)
    : GossipProtocol(platform::make_channel<GossipMessage>(capacity),
                     platform::make_channel<GossipMessage>(capacity)) {}

GossipProtocol::GossipProtocol(Queue orphan, Queue messages)
    : orphan_receiver(std::move(orphan.second)),
      message_sender(std::move(messages.first)),
      message_receiver(std::move(messages.second)) {
  // The first queue's only sender goes here, so its receiver is at its end from the start.
  [[maybe_unused]] const auto dropped = std::move(orphan.first);
}

}  // namespace networking
