// The client transport server: the node's front door for client programs. It brings up the
// WebSocket endpoint (both session protocols), the WebRTC signalling endpoint and the QUIC
// endpoint, and owns the registries every client connection shares.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "synchronizer_node/node/simple_session.hpp"
#include "synchronizer_node/pellart_compat/island.hpp"
#include "synchronizer_node/transport_server/connection_registry.hpp"
#include "synchronizer_node/transport_server/websocket_session.hpp"

namespace synchronizer_node::transport_server {

// Built once by start-up and started once; afterwards the endpoints run as background tasks
// on the runtime's workers until the process ends. They hold their own copies of what they
// need, so the record may go away once `start` has returned. Not for concurrent use.
class SynchronizerTransportServer {
 public:
  // Stores the addresses and texts and makes an empty connection registry and island
  // registry of this server's own. Does no input or output.
  SynchronizerTransportServer(boost::asio::ip::tcp::endpoint ws_addr,
                              std::optional<boost::asio::ip::tcp::endpoint> webrtc_addr,
                              std::optional<boost::asio::ip::udp::endpoint> http3_addr,
                              std::shared_ptr<node::SimpleSessionManager> session_manager,
                              std::string validator_url, std::string synchronizer_id);

  // Launches the WebSocket endpoint and, when its address is set, the signalling endpoint
  // (neither waits for its bind), then sets up the QUIC endpoint when its address is set and
  // waits for that. Throws the QUIC set-up's error unchanged (the endpoints already launched
  // keep running). Needs a running platform::Runtime.
  boost::asio::awaitable<void> start();

  // The WebSocket accept task: binds `ws_addr`, then serves every accepted connection with
  // its own websocket_session_task on a strand of its own, for ever. A failed bind ends the
  // task with a message on standard error; the rest of the node is not told.
  static boost::asio::awaitable<void> start_websocket_server(
      boost::asio::ip::tcp::endpoint ws_addr, std::shared_ptr<ConnectionRegistry> connections,
      std::shared_ptr<node::SimpleSessionManager> session_manager,
      std::shared_ptr<pellart_compat::PellartIslandRegistry> island_registry,
      std::string validator_url, std::string synchronizer_id, WebSocketSettings settings = {});

  const std::shared_ptr<ConnectionRegistry>& connections() const noexcept { return connections_; }
  const std::shared_ptr<pellart_compat::PellartIslandRegistry>& island_registry() const noexcept {
    return island_registry_;
  }

 private:
  // Launches the signalling server task (POST "/signal" alone) and returns without waiting
  // for its bind. A failed bind ends the task with a message on standard error.
  static void start_webrtc_server(boost::asio::ip::tcp::endpoint webrtc_addr);

  std::string validator_url_;
  std::string synchronizer_id_;
  boost::asio::ip::tcp::endpoint ws_addr_;
  std::optional<boost::asio::ip::udp::endpoint> http3_addr_;
  std::optional<boost::asio::ip::tcp::endpoint> webrtc_addr_;
  std::shared_ptr<ConnectionRegistry> connections_;
  std::shared_ptr<node::SimpleSessionManager> session_manager_;
  std::shared_ptr<pellart_compat::PellartIslandRegistry> island_registry_;
};

}  // namespace synchronizer_node::transport_server
