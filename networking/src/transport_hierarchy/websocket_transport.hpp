// The transport of ws:// and wss:// endpoints: one binary WebSocket message per
// TransportMessage.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "networking/transport_hierarchy.hpp"
#include "networking/transport_hierarchy/transport_options.hpp"

namespace networking {

// The WebSocket message limit: a 16 MiB frame's worth of TransportMessage and room for its
// header fields.
inline constexpr std::size_t kWebSocketReadMessageMax = 16 * 1024 * 1024 + 1024;

// A Transport over the client side of a WebSocket connection, plain or over TLS (server name
// indication, chain and host-name checks), without compression. One operation at a time.
class WebSocketTransport final : public Transport {
 public:
  // Dials `url` (ws:// or wss://, any path and query) and completes the handshakes within
  // options.attempt_limit. Throws TransportError.
  static boost::asio::awaitable<std::unique_ptr<WebSocketTransport>> connect(
      std::string_view url, const TransportOptions& options);

  ~WebSocketTransport() override;

  // One binary message, complete on the connection when this returns.
  boost::asio::awaitable<void> send(const TransportMessage& message) override;
  // The next binary message, decoded; text messages are skipped, and Beast answers pings
  // itself. Nothing once the peer has sent its Close, once the connection has ended between
  // messages without one, and after close(); a connection that ends inside a message fails.
  // After a message that does not decode, the next one is still read.
  boost::asio::awaitable<std::optional<TransportMessage>> receive() override;
  // Sends a Close without a body and returns once it is written, within options.close_limit;
  // the rest of the closing handshake goes on without the caller. Fails on a connection that is
  // closed already.
  boost::asio::awaitable<void> close() override;

  struct Connection;  // the Beast stream and its buffers

 private:
  explicit WebSocketTransport(std::shared_ptr<Connection> connection);

  // Shared with a closing handshake that outlives close().
  std::shared_ptr<Connection> connection_;
};

}  // namespace networking
