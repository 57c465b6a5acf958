#include "synchronizer_node/transport_server/quic_endpoint.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ostream.h>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "synchronizer_node/transport_server/quic_certificate.hpp"
#include "synchronizer_node/transport_server/quic_endpoint_core.hpp"

namespace synchronizer_node::transport_server {

inline constexpr std::string_view kLogTarget = "synchronizer_node::transport_server";

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr const char* kEndpointUrl = "webtransport://active";
// How often the watcher looks whether its connection has closed.
constexpr std::chrono::seconds kWatchInterval{1};

// Holds the connection, and with it the client's registry entry, until the connection has
// closed: by the client, by the idle timeout or through loss.
asio::awaitable<void> watch_connection(std::shared_ptr<QuicConnection> connection,
                                       ConnectionRegistry::Entry entry) {
  LOG_INFO("Synchronizer WebTransport stream handler started");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!connection->is_closed()) {
    timer.expires_after(kWatchInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  entry = ConnectionRegistry::Entry();  // the record goes before the line says so
  LOG_INFO("Synchronizer WebTransport stream handler ended");
}

asio::awaitable<void> handle_synchronizer_webtransport_connection(
    std::shared_ptr<QuicConnection> connection, std::shared_ptr<ConnectionRegistry> connections) {
  LOG_INFO("Handling synchronizer WebTransport connection");
  auto stream = co_await connection->accept_bidi_stream();
  if (!stream) co_return;  // ended before the client opened one
  LOG_INFO("Synchronizer WebTransport bidirectional stream opened");

  auto entry = co_await connections->add({kEndpointUrl, std::nullopt, std::nullopt, std::nullopt});
  platform::spawn(co_await asio::this_coro::executor,
                  watch_connection(connection, std::move(entry)));
  connection->finish_stream(*stream);
}

asio::awaitable<void> connection_task(std::shared_ptr<QuicConnection> connection,
                                      std::shared_ptr<ConnectionRegistry> connections) {
  if (auto failure = co_await connection->handshake()) {
    LOG_WARN("Synchronizer WebTransport connection failed: {}", *failure);
    co_return;
  }
  LOG_INFO("Synchronizer WebTransport connection established from {}",
           fmt::streamed(connection->remote()));
  co_await handle_synchronizer_webtransport_connection(std::move(connection),
                                                       std::move(connections));
}

// Owns the endpoint for as long as its socket works: every new connection gets its own
// task, none is refused.
asio::awaitable<void> quic_accept_task(std::shared_ptr<QuicEndpoint> endpoint,
                                       std::shared_ptr<ConnectionRegistry> connections) {
  LOG_INFO("Synchronizer WebTransport server listening on {}", fmt::streamed(endpoint->local()));
  const auto& executor = endpoint->executor();
  co_await endpoint->serve([&](std::shared_ptr<QuicConnection> connection) {
    platform::spawn(executor, connection_task(std::move(connection), connections));
  });
}

}  // namespace

asio::awaitable<void> start_http3_server(udp::endpoint http3_addr,
                                         std::shared_ptr<ConnectionRegistry> connections) {
  LOG_INFO("Starting synchronizer HTTP/3 WebTransport server on {}", fmt::streamed(http3_addr));
  const auto certificate = make_self_signed_certificate({"localhost", "127.0.0.1"});
  co_await start_http3_server(http3_addr, std::move(connections),
                              std::make_shared<const QuicServerTls>(certificate.certificate_der,
                                                                    certificate.private_key_der));
}

asio::awaitable<void> start_http3_server(udp::endpoint http3_addr,
                                         std::shared_ptr<ConnectionRegistry> connections,
                                         std::shared_ptr<const QuicServerTls> tls) {
  auto endpoint = std::make_shared<QuicEndpoint>(asio::make_strand(platform::worker_executor()),
                                                 http3_addr, std::move(tls));
  platform::spawn(endpoint->executor(), quic_accept_task(endpoint, std::move(connections)));
  co_return;
}

}  // namespace synchronizer_node::transport_server
