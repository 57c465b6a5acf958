/*
 * Checks what SynchronizerTransportServer::start logs and how it fails, depending on which
 * endpoints it is given. Each test captures the log at info level and runs start on a one-thread
 * Runtime inside a scope, so the runtime's tasks end before the log is checked. The WebSocket
 * endpoint is always a port that a TakenPort already holds, so that task fails to bind and leaves
 * nothing running after the test. The tests compare the exact message lines, after leaving out
 * lines from launched tasks whose timing varies.
 */
#include "synchronizer_node/transport_server/server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node::transport_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A port that is taken: the WebSocket task cannot bind it, and so starts no task that would
// outlive the test.
struct TakenPort {
  // Binding port 0 makes the system choose a free port, and the acceptor keeps it in use for as
  // long as the TakenPort lives.
  tcp::acceptor holder;
  explicit TakenPort(asio::io_context& io, const char* ip)
      : holder(io, tcp::endpoint(asio::ip::make_address(ip), 0)) {}
  tcp::endpoint endpoint() const { return holder.local_endpoint(); }
};

// Wraps start in a coroutine that block_on can run to completion.
asio::awaitable<void> start(SynchronizerTransportServer& server) { co_await server.start(); }

TEST(SynchronizerTransportServer, StartWithoutSignallingOrQuicLogsBothWarningsAndTheWebSocket) {
  platform::log::CapturedLog log("info");
  asio::io_context io;
  // A loopback address of its own keeps this test's ports apart from the other tests.
  const TakenPort taken(io, "127.0.0.97");
  {
    platform::Runtime runtime(1);
    // Passing nullopt for the signalling and QUIC endpoints makes start log one warning for each.
    SynchronizerTransportServer server(taken.endpoint(), std::nullopt, std::nullopt,
                                       std::make_shared<node::SimpleSessionManager>(), "", "id");
    runtime.block_on(start(server));
  }
  std::vector<std::string> messages = log.messages();
  // "listening" lines come from the launched tasks, and their position in the log is not fixed, so
  // they are dropped before the exact comparison.
  std::erase_if(messages, [](const std::string& m) { return m.find("listening") != std::string::npos; });
  const std::vector<std::string> expected = {
      "Starting synchronizer transport servers...",
      "WebRTC not configured for synchronizer, skipping",
      "HTTP/3 not configured for synchronizer, WebTransport not available",
      "Synchronizer transport servers started:",
      fmt::format("  - WebSocket on 127.0.0.97:{}", taken.endpoint().port()),
  };
  EXPECT_EQ(messages, expected);
  const std::vector<std::string> lines = log.untimed_lines();
  // Index 1 is the WebRTC skip line and index 2 is the HTTP/3 line, in the order of the expected
  // list above.
  EXPECT_NE(lines.at(1).find(" WARN "), std::string::npos);
  EXPECT_NE(lines.at(2).find(" WARN "), std::string::npos);
}

// start's own lines, apart from those of the tasks it launches.
std::vector<std::string> start_lines(const platform::log::CapturedLog& log) {
  std::vector<std::string> lines;
  for (const std::string& message : log.messages()) {
    if (message.starts_with("Starting synchronizer transport") ||
        message.starts_with("Synchronizer transport servers") || message.starts_with("  - ") ||
        message.find("not configured") != std::string::npos) {
      lines.push_back(message);
    }
  }
  return lines;
}

TEST(SynchronizerTransportServer, StartWithEveryEndpointListsThemAll) {
  platform::log::CapturedLog log("info");
  asio::io_context io;
  const TakenPort taken(io, "127.0.0.97");
  const asio::ip::address ip = asio::ip::make_address("127.0.0.99");
  {
    platform::Runtime runtime(1);
    // Port 0 on both endpoints shows that the summary prints the configured endpoint, ":0", not
    // the port that was actually bound.
    SynchronizerTransportServer server(taken.endpoint(), tcp::endpoint(ip, 0),
                                       asio::ip::udp::endpoint(ip, 0),
                                       std::make_shared<node::SimpleSessionManager>(), "", "id");
    runtime.block_on(start(server));
    // Waits up to ten seconds for the signalling task to log that it is listening, so the task has
    // run before the runtime is destroyed.
    EXPECT_TRUE(log.wait_for_message("Synchronizer WebRTC signaling server listening on 127.0.0.99:0",
                                     std::chrono::seconds(10)));
  }
  const std::vector<std::string> expected = {
      "Starting synchronizer transport servers...",
      "Synchronizer transport servers started:",
      "  - WebTransport (HTTP/3) on Some(127.0.0.99:0)",
      "  - WebRTC on Some(127.0.0.99:0)",
      fmt::format("  - WebSocket on 127.0.0.97:{}", taken.endpoint().port()),
  };
  EXPECT_EQ(start_lines(log), expected);
}

// Returns the error text if start throws platform::Error, and an empty string if start succeeds.
asio::awaitable<std::string> start_failure(SynchronizerTransportServer& server) {
  try {
    co_await server.start();
  } catch (const platform::Error& error) {
    co_return error.what();
  }
  co_return "";
}

TEST(SynchronizerTransportServer, AQuicSetUpFailureEndsStartWithItsErrorAndNoSummary) {
  platform::log::CapturedLog log("info");
  asio::io_context io;
  const TakenPort taken(io, "127.0.0.97");
  // Holding this UDP port makes the QUIC set-up fail to bind.
  const asio::ip::udp::socket udp_taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.97"), 0));
  std::string failure;
  {
    platform::Runtime runtime(1);
    SynchronizerTransportServer server(taken.endpoint(), std::nullopt, udp_taken.local_endpoint(),
                                       std::make_shared<node::SimpleSessionManager>(), "", "id");
    failure = runtime.block_on(start_failure(server));
  }
  EXPECT_NE(failure.find("Address already in use"), std::string::npos) << failure;
  // The WebRTC warning comes before the failure. There is no HTTP/3 warning, because QUIC was
  // configured, and no summary, because start threw.
  const std::vector<std::string> expected = {
      "Starting synchronizer transport servers...",
      "WebRTC not configured for synchronizer, skipping",
  };
  EXPECT_EQ(start_lines(log), expected);
}

asio::awaitable<void> serve_websocket(tcp::endpoint endpoint) {
  // Runs the WebSocket task alone with fresh registries and session manager, so it can be checked
  // without start.
  co_await SynchronizerTransportServer::start_websocket_server(
      endpoint, ConnectionRegistry::create(), std::make_shared<node::SimpleSessionManager>(),
      std::make_shared<pellart_compat::PellartIslandRegistry>(), "", "id");
}

TEST(SynchronizerTransportServer, AWebSocketPortInUseEndsTheTaskWithAMessageOnStandardError) {
  platform::log::CapturedLog log("info");
  asio::io_context io;
  const TakenPort taken(io, "127.0.0.98");
  platform::Runtime runtime(1);
  ::testing::internal::CaptureStderr();
  runtime.block_on(serve_websocket(taken.endpoint()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to bind synchronizer WebSocket server: Address already in use\n");
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace synchronizer_node::transport_server
