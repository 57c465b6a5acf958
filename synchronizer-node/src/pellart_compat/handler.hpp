// The entry of the Pellart protocol: one call per message of a Pellart connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "synchronizer_node/pellart_compat/island.hpp"
#include "synchronizer_node/pellart_compat/relay_context.hpp"

namespace synchronizer_node::pellart_compat {

// Handles one parsed message of `connection`. Returns the texts to write back to that client
// alone, in order (a SYNC after JOIN, a PONG after PING or PULSE); texts for the island's
// clients go into their outgoing queues. Never fails: malformed messages get no reply. The
// references must stay valid until the call completes (await it directly).
boost::asio::awaitable<std::vector<std::string>> handle_pellart_message(
    const RelayContext& relay, const PellartConnection& connection, const nlohmann::json& message);

// A SEND prepared outside the island lock: what it will log and relay apart from the stamp.
struct PreparedSend {
  enum class Form { ignored, unstamped, stamped } form = Form::ignored;
  // unstamped: the whole array, written; stamped: elements from index 2 on, each after a comma.
  std::string text;
};
PreparedSend prepare_send(const nlohmann::json& args);

// Stamps and relays a prepared SEND under the island lock: takes the next seq whatever the
// args were, then sends the RECV to every synced client and logs the array.
void relay_send(PellartIsland& island, const PreparedSend& send, TimePoint now);

// Applies a TICKS under the island lock; returns the new tick period when one was set.
std::optional<std::uint64_t> apply_ticks(PellartIsland& island, const nlohmann::json& args);

boost::asio::awaitable<void> handle_send(const std::shared_ptr<PellartIslandRegistry>& registry,
                                         const std::string& island_key,
                                         const nlohmann::json& args);
boost::asio::awaitable<void> handle_ticks(const std::shared_ptr<PellartIslandRegistry>& registry,
                                          const std::string& island_key,
                                          const nlohmann::json& args);

}  // namespace synchronizer_node::pellart_compat
