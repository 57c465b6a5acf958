/*
 * Dispatches each Pellart message by its action string: SEND and TICKS change the island under its
 * write lock, JOIN and SNAP go to their own handlers, PING and PULSE answer with a PONG, and the
 * remaining actions are only logged. A SEND is split in two: its array is written before the lock
 * is taken, then stamped and relayed while the lock is held.
 */
#include "synchronizer_node/pellart_compat/handler.hpp"

#include <algorithm>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "synchronizer_node/pellart_compat/join.hpp"
#include "synchronizer_node/pellart_compat/snap.hpp"

namespace synchronizer_node::pellart_compat {

namespace {

// The bounds a TICKS scale is clamped to: 250 becomes 100, 0.001 becomes 0.01.
constexpr double kMinScale = 0.01;
constexpr double kMaxScale = 100.0;

// A function-local static, so the reference handed out for a missing args member stays valid for
// the whole coroutine.
const nlohmann::json& null_json() {
  static const nlohmann::json null;
  return null;
}

}  // namespace

PreparedSend prepare_send(const nlohmann::json& args) {
  PreparedSend send;
  if (!args.is_array()) return send;
  // Arrays of zero or one element are relayed whole, without a stamp.
  if (args.size() < 2) {
    send.form = PreparedSend::Form::unstamped;
    send.text = platform::write_json(args);
    return send;
  }
  send.form = PreparedSend::Form::stamped;
  // Elements 0 and 1 are dropped: [a, b, 3, "x"] gives the text ,3,"x", and an array of exactly
  // two elements gives the empty text.
  for (std::size_t i = 2; i < args.size(); ++i) {
    send.text += ',';
    platform::write_to(send.text, args[i]);
  }
  return send;
}

void relay_send(PellartIsland& island, const PreparedSend& send, TimePoint now) {
  // Time advances and a seq is spent before the form is looked at, so an ignored SEND still moves
  // both.
  const double t = island.advance_time(now);
  const std::uint32_t seq = island.next_seq();
  switch (send.form) {
    case PreparedSend::Form::ignored:
      return;
    case PreparedSend::Form::unstamped:
      island.broadcast(recv_text(send.text, island.id_json));
      // An unstamped entry is logged with no seq.
      island.messages.append(send.text, std::nullopt);
      return;
    case PreparedSend::Form::stamped: {
      std::string entry = stamped_entry(t, seq, send.text);
      island.broadcast(recv_text(entry, island.id_json));
      island.messages.append(std::move(entry), seq);
      return;
    }
  }
}

std::optional<std::uint64_t> apply_ticks(PellartIsland& island, const nlohmann::json& args) {
  std::optional<std::uint64_t> new_tick;
  // Only an unsigned integer above zero sets the period; the running tick task is stopped along
  // with it.
  if (const auto* tick = platform::json_member(args, "tick"); tick && tick->is_number_unsigned()) {
    if (const auto ms = tick->get<std::uint64_t>(); ms > 0) {
      island.tick_ms = ms;
      island.stop_ticks();
      new_tick = ms;
    }
  }
  if (const auto* scale = platform::json_member(args, "scale"); scale && scale->is_number()) {
    // A zero, negative or non-numeric scale leaves the old scale, and a scale change alone returns
    // none.
    if (const double value = scale->get<double>(); value > 0.0) {
      island.scale = std::clamp(value, kMinScale, kMaxScale);
    }
  }
  return new_tick;
}

boost::asio::awaitable<void> handle_send(const std::shared_ptr<PellartIslandRegistry>& registry,
                                         const std::string& island_key,
                                         const nlohmann::json& args) {
  const IslandHandle handle = registry->get(island_key);
  // An island no longer in the registry makes the message a no-op.
  if (!handle) co_return;
  const PreparedSend send = prepare_send(args);
  auto island = co_await handle->write();
  relay_send(*island, send, registry->now());
}

boost::asio::awaitable<void> handle_ticks(const std::shared_ptr<PellartIslandRegistry>& registry,
                                          const std::string& island_key,
                                          const nlohmann::json& args) {
  const IslandHandle handle = registry->get(island_key);
  if (!handle) co_return;
  auto island = co_await handle->write();
  if (const auto tick = apply_ticks(*island, args)) {
    LOG_INFO("PELLART TICKS: session={} new tick={}ms", short_key(island_key), *tick);
  }
}

boost::asio::awaitable<std::vector<std::string>> handle_pellart_message(
    const RelayContext& relay, const PellartConnection& connection, const nlohmann::json& message) {
  const std::string& island_key = connection.island_key;
  std::vector<std::string> replies;
  const nlohmann::json* action_member = platform::json_member(message, "action");
  // Without a string action the message is dropped with no reply and no log.
  if (!action_member || !action_member->is_string()) co_return replies;
  const std::string& action = action_member->get_ref<const std::string&>();
  const nlohmann::json* args_member = platform::json_member(message, "args");
  const nlohmann::json& args = args_member ? *args_member : null_json();

  if (action == "SEND") {
    co_await handle_send(relay.islands, island_key, args);
  } else if (action == "JOIN") {
    replies = co_await handle_join(relay, connection, args);
  } else if (action == "PING") {
    replies.push_back(pong_text(args));
  } else if (action == "PULSE") {
    // PULSE answers like a PING with empty args.
    replies.push_back(pong_text(nlohmann::json::object()));
  } else if (action == "TICKS") {
    co_await handle_ticks(relay.islands, island_key, args);
  } else if (action == "SNAP") {
    co_await handle_snap(relay, island_key, args);
  } else if (action == "SAVE") {
    LOG_DEBUG("SAVE stubbed for session {}", island_key);
  } else if (action == "TUTTI") {
    LOG_DEBUG("TUTTI stubbed for session {}", island_key);
  } else if (action == "LOG") {
    LOG_DEBUG("Client LOG [{}]: {}", island_key, platform::write_json(args));
  } else {
    LOG_WARN("Unknown Pellart action: {}", action);
  }
  co_return replies;
}

}  // namespace synchronizer_node::pellart_compat
