// One WebSocket client for the life of its connection: the loop that owns its socket and
// serves, in turn, what the client sent (client_protocol), the texts queued for it, session
// updates and pings, all written through its writer (session_writer); the handshake before it
// (websocket_handshake) and the client's departure after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "synchronizer_node/pellart_compat/relay_context.hpp"
#include "synchronizer_node/relay/outgoing_queue.hpp"
#include "synchronizer_node/transport_server/client_socket.hpp"
#include "synchronizer_node/transport_server/connection_lane.hpp"
#include "synchronizer_node/transport_server/connection_registry.hpp"
#include "synchronizer_node/transport_server/session_writer.hpp"
#include "synchronizer_node/transport_server/wakeups.hpp"

namespace synchronizer_node::transport_server {

struct WebSocketSettings {
  // A connection whose opening handshake has not completed by then is closed.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(20);
  // A Ping (payload 0x2A) goes out this long after set-up and then on that schedule.
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(30);
  // A write that moves no byte for this long ends the connection: the client has stopped
  // reading (a zero window holds a write for ever otherwise).
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // A client with more unsent text than this is hopelessly behind: its queue closes, the
  // Pellart layer drops it as it drops a closed connection, and the connection ends with a
  // Close (1008) that tells the client to reconnect.
  std::size_t queue_limit = relay::kOutgoingQueueBudget;
};

// What every session of one WebSocket server shares. Made once by the accept task and never
// changed, so sessions on any thread read it without a lock.
struct SessionContext {
  pellart_compat::RelayContext relay;  // handed to the Pellart layer with every message
  std::shared_ptr<ConnectionRegistry> connections;
  std::shared_ptr<UpdateWakeups> updates;  // the session manager, and the rings of its updates
  WebSocketSettings settings;
};

// Serves the client on `stream`, accepted from `addr`: the opening handshake and the client's
// record, then the session as a task of its own (this one ends once it has started it). The
// stream's executor is `lane`'s strand, and so is the one this is spawned on: every operation
// of the connection runs there. Never throws for anything the client does.
boost::asio::awaitable<void> websocket_session_task(boost::asio::ip::tcp::socket stream,
                                                    boost::asio::ip::tcp::endpoint addr,
                                                    std::shared_ptr<const SessionContext> context,
                                                    std::shared_ptr<ConnectionLane> lane);

// The session once the handshake is done and the client recorded, on any ClientSocket:
// `received` holds what the client sent behind its handshake; `record`, the client's entry in
// the connection registry, is dropped as the connection ends. Run it on `lane`'s strand; it
// ends when the connection does.
boost::asio::awaitable<void> serve_websocket_client(std::unique_ptr<ClientSocket> socket,
                                                    boost::asio::ip::tcp::endpoint addr,
                                                    std::string received,
                                                    std::shared_ptr<const SessionContext> context,
                                                    std::shared_ptr<ConnectionLane> lane,
                                                    ConnectionRegistry::Entry record = {});

}  // namespace synchronizer_node::transport_server
