// One WebSocket client for the life of its connection: handshake, the choice between the
// Pellart and the native protocol, the hand-off to the Pellart layer, native sessions, the
// client's outgoing texts, session updates and pings.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "synchronizer_node/pellart_compat/island.hpp"
#include "synchronizer_node/transport_server/connection_registry.hpp"
#include "synchronizer_node/transport_server/wakeups.hpp"

namespace synchronizer_node::transport_server {

struct WebSocketSettings {
  // A connection whose opening handshake has not completed by then is closed; the same limit
  // applies to the closing handshake a client starts.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(20);
  // A Ping (payload 0x2A) goes out this long after set-up and then on that schedule.
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(30);
  // A client with more unsent text than this queued is hopelessly behind: pushes to it fail,
  // and the Pellart layer then drops it as it drops a closed connection.
  std::size_t queue_limit = std::size_t{64} << 20;
};

// Serves the client on `stream`, accepted from `addr`, until the connection ends. Spawn it on
// the stream's executor, a strand of its own: every operation of the connection runs there.
// Never throws for anything the client does.
boost::asio::awaitable<void> websocket_session_task(
    boost::asio::ip::tcp::socket stream, boost::asio::ip::tcp::endpoint addr,
    std::string validator_url, std::string synchronizer_id,
    std::shared_ptr<ConnectionRegistry> connections, std::shared_ptr<UpdateWakeups> updates,
    std::shared_ptr<pellart_compat::PellartIslandRegistry> islands,
    WebSocketSettings settings = {});

}  // namespace synchronizer_node::transport_server
