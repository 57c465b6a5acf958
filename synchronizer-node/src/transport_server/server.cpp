/*
 * Starts the node's client-facing endpoints and runs the WebSocket accept loop. start() launches
 * the WebSocket accept task and the signalling task as background tasks without waiting for them,
 * then waits for the QUIC set-up before logging the configured addresses. The accept loop binds
 * once and builds one shared session context. It then accepts for ever, giving each connection to
 * a worker lane whose strand runs that connection's session task. Bind failures of the background
 * tasks go to standard error and end only that task.
 */
#include "synchronizer_node/transport_server/server.hpp"

#include "platform/tcp_listener.hpp"

#include "platform/socket_address.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "synchronizer_node/transport_server/quic_endpoint.hpp"
#include "synchronizer_node/transport_server/webrtc_signaling.hpp"
#include "synchronizer_node/transport_server/wakeups.hpp"

namespace synchronizer_node::transport_server {

inline constexpr std::string_view kLogTarget = "synchronizer_node::transport_server";

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// How long the accept loop rests after a failure that is not about one connection alone
// (out of file descriptors or memory) before it accepts again.
constexpr auto kAcceptRetryDelay = std::chrono::seconds(1);

// The signalling server task: one route, no CORS layer, the server's own 404 and 405.
asio::awaitable<void> serve_signalling(tcp::endpoint webrtc_addr) {
  // The peer table is made here, so every request to this one signalling server shares it and
  // nothing outside the task can reach it.
  platform::Router router = signaling_router(std::make_shared<WebRtcPeers>());
  // Kept optional so a bind failure and a serve failure are caught apart and reported with
  // different text; neither rethrows, so no exception leaves the spawned task.
  std::optional<platform::HttpServer> server;
  try {
    server.emplace(platform::HttpServer::bind(webrtc_addr, std::move(router)));
  } catch (const std::exception& error) {
    platform::write_all(STDERR_FILENO, fmt::format("Failed to bind synchronizer WebRTC signaling server: {}\n",
                                                   error.what()));
    co_return;
  }
  LOG_INFO("Synchronizer WebRTC signaling server listening on {}",
           platform::socket_address_text(webrtc_addr.address(), webrtc_addr.port()));
  try {
    co_await server->serve();
  } catch (const std::exception& error) {
    platform::write_all(STDERR_FILENO,
                        fmt::format("Synchronizer WebRTC signaling server failed: {}\n", error.what()));
  }
}

}  // namespace

SynchronizerTransportServer::SynchronizerTransportServer(
    tcp::endpoint ws_addr, std::optional<tcp::endpoint> webrtc_addr,
    std::optional<asio::ip::udp::endpoint> http3_addr,
    std::shared_ptr<node::SimpleSessionManager> session_manager, std::string validator_url,
    std::string synchronizer_id)
    : validator_url_(std::move(validator_url)),
      synchronizer_id_(std::move(synchronizer_id)),
      ws_addr_(ws_addr),
      http3_addr_(http3_addr),
      webrtc_addr_(webrtc_addr),
      connections_(ConnectionRegistry::create()),
      session_manager_(std::move(session_manager)),
      island_registry_(std::make_shared<pellart_compat::PellartIslandRegistry>()) {}

asio::awaitable<void> SynchronizerTransportServer::start() {
  LOG_INFO("Starting synchronizer transport servers...");
  // The coroutine's by-value parameters are copied into its frame, so the task keeps its own
  // strings and shared handles after this record is gone.
  platform::spawn(start_websocket_server(ws_addr_, connections_, session_manager_,
                                         island_registry_, validator_url_, synchronizer_id_));

  if (!webrtc_addr_) {
    LOG_WARN("WebRTC not configured for synchronizer, skipping");
  } else {
    start_webrtc_server(*webrtc_addr_);
  }

  if (!http3_addr_) {
    LOG_WARN("HTTP/3 not configured for synchronizer, WebTransport not available");
  } else {
    // Awaited, unlike the other two endpoints: an exception from the QUIC set-up leaves start()
    // here and the summary below is never logged.
    co_await start_http3_server(*http3_addr_, connections_);
  }

  // The WebSocket and signalling binds may not have happened yet, so this lists the configured
  // addresses, not proven listeners.
  LOG_INFO("Synchronizer transport servers started:");
  if (http3_addr_) {
    LOG_INFO("  - WebTransport (HTTP/3) on Some({})",
             platform::socket_address_text(http3_addr_->address(), http3_addr_->port()));
  }
  if (webrtc_addr_) {
    LOG_INFO("  - WebRTC on Some({})", platform::socket_address_text(webrtc_addr_->address(), webrtc_addr_->port()));
  }
  LOG_INFO("  - WebSocket on {}", platform::socket_address_text(ws_addr_.address(), ws_addr_.port()));
}

void SynchronizerTransportServer::start_webrtc_server(tcp::endpoint webrtc_addr) {
  platform::spawn(serve_signalling(webrtc_addr));
}

asio::awaitable<void> SynchronizerTransportServer::start_websocket_server(
    tcp::endpoint ws_addr, std::shared_ptr<ConnectionRegistry> connections,
    std::shared_ptr<node::SimpleSessionManager> session_manager,
    std::shared_ptr<pellart_compat::PellartIslandRegistry> island_registry,
    std::string validator_url, std::string synchronizer_id, WebSocketSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  error_code error;
  tcp::acceptor acceptor = platform::listen_tcp(executor, ws_addr, error);
  if (error) {
    platform::write_all(STDERR_FILENO, fmt::format("Failed to bind synchronizer WebSocket server: {}\n",
                                                   error.message()));
    co_return;
  }
  LOG_INFO("Synchronizer WebSocket server listening on {}",
           platform::socket_address_text(ws_addr.address(), ws_addr.port()));

  // Built only after the bind succeeded, and once per accept task, so every session shares one
  // relay, registry and update wakeup source.
  const auto context = std::make_shared<const SessionContext>(SessionContext{
      .relay = {std::move(island_registry), std::move(validator_url), std::move(synchronizer_id)},
      .connections = std::move(connections),
      .updates = UpdateWakeups::start(std::move(session_manager)),
      .settings = settings,
  });
  // One lane per worker; connections are dealt to them in turn.
  ConnectionLanes lanes(executor, platform::worker_count());
  asio::steady_timer pause(executor);
  for (;;) {
    tcp::endpoint peer;
    // The lane is chosen before accepting because the accepted socket is created on that lane's
    // strand, where its session then runs.
    const std::shared_ptr<ConnectionLane> lane = lanes.next();
    auto [accept_error, socket] = co_await acceptor.async_accept(
        lane->strand(), peer, asio::as_tuple(asio::use_awaitable));
    // The acceptor was closed or cancelled; the task ends quietly.
    if (accept_error == asio::error::operation_aborted) co_return;
    if (accept_error) {
      // An error about one connection alone is skipped and the next accept starts at once.
      if (platform::accept_error_concerns_one_connection(accept_error)) continue;
      // Running out of descriptors or memory passes as connections end: the endpoint stays.
      LOG_WARN("Synchronizer WebSocket accept failed: {}", accept_error.message());
      // Without this pause a lasting shortage would make the loop fail and retry without rest.
      pause.expires_after(kAcceptRetryDelay);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    LOG_INFO("Synchronizer WebSocket connection from {}", platform::socket_address_text(peer));
    // The session holds the lane handle, keeping the lane alive as long as the session runs.
    platform::spawn(lane->strand(), websocket_session_task(std::move(socket), peer, context, lane));
  }
}

}  // namespace synchronizer_node::transport_server
