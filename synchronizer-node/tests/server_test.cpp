/*
 * Tests how the transport server starts. With neither signalling nor QUIC configured, start() logs
 * both warnings and then the WebSocket line, in a fixed order. A WebSocket task whose port is
 * already bound writes one line to standard error and nothing to the log. Each test first binds a
 * port through TakenPort, so the WebSocket server cannot take it and no listener outlives the
 * test.
 */
#include "synchronizer_node/transport_server/server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace synchronizer_node::transport_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A port that is taken: the WebSocket task cannot bind it, and so starts no task that would
// outlive the test.
struct TakenPort {
  // Binding port 0 lets the system choose a free port, and the acceptor keeps it bound for as long
  // as the TakenPort lives, so a server bind on that endpoint fails.
  tcp::acceptor holder;
  explicit TakenPort(asio::io_context& io, const char* ip)
      : holder(io, tcp::endpoint(asio::ip::make_address(ip), 0)) {}
  tcp::endpoint endpoint() const { return holder.local_endpoint(); }
};

// Wraps start() in a coroutine so Runtime::block_on can run it to its end.
asio::awaitable<void> start(SynchronizerTransportServer& server) { co_await server.start(); }

TEST(SynchronizerTransportServer, StartWithoutSignallingOrQuicLogsBothWarningsAndTheWebSocket) {
  platform::log::CapturedLog log("info");
  asio::io_context io;
  const TakenPort taken(io, "127.0.0.97");
  {
    // The runtime and the server are destroyed at the end of this block, before the log is read.
    platform::Runtime runtime(1);
    SynchronizerTransportServer server(taken.endpoint(), std::nullopt, std::nullopt,
                                       std::make_shared<node::SimpleSessionManager>(), "", "id");
    runtime.block_on(start(server));
  }
  std::vector<std::string> messages = log.messages();
  // Lines containing "listening" are dropped, so only the fixed start-up sequence is compared.
  std::erase_if(messages, [](const std::string& m) { return m.find("listening") != std::string::npos; });
  // Both warnings come before the summary, and the WebSocket line reports the taken port although
  // the bind on it failed.
  const std::vector<std::string> expected = {
      "Starting synchronizer transport servers...",
      "WebRTC not configured for synchronizer, skipping",
      "HTTP/3 not configured for synchronizer, WebTransport not available",
      "Synchronizer transport servers started:",
      fmt::format("  - WebSocket on 127.0.0.97:{}", taken.endpoint().port()),
  };
  EXPECT_EQ(messages, expected);
  const std::vector<std::string> lines = log.untimed_lines();
  // Entries 1 and 2 are the WebRTC and HTTP/3 lines in the expected order, and untimed_lines keeps
  // the level that messages() leaves out.
  EXPECT_NE(lines.at(1).find(" WARN "), std::string::npos);
  EXPECT_NE(lines.at(2).find(" WARN "), std::string::npos);
}

asio::awaitable<void> serve_websocket(tcp::endpoint endpoint) {
  co_await SynchronizerTransportServer::start_websocket_server(
      endpoint, ConnectionRegistry::create(), std::make_shared<node::SimpleSessionManager>(),
      std::make_shared<pellart_compat::PellartIslandRegistry>(), "", "id");
}

TEST(SynchronizerTransportServer, AWebSocketPortInUseEndsTheTaskWithAMessageOnStandardError) {
  platform::log::CapturedLog log("info");
  asio::io_context io;
  const TakenPort taken(io, "127.0.0.98");
  platform::Runtime runtime(1);
  // Standard error is captured before the server runs because the bind failure is written there
  // rather than to the log.
  testing::internal::CaptureStderr();
  runtime.block_on(serve_websocket(taken.endpoint()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to bind synchronizer WebSocket server: Address already in use\n");
  // The empty log shows that the bind failure goes only to standard error.
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace synchronizer_node::transport_server
