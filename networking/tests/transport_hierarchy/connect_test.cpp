/*
 * Tests TransportHierarchy::connect across its four endpoint slots, which in order are QUIC stream
 * (webtransport), WebRTC, WebSocket and encrypted TCP. They check the log lines and error causes
 * left by failing attempts, that empty slots are passed over silently, and that a reconnect
 * replaces and closes the previous transport. They also check that the TCP slot dials with the key
 * from TransportOptions. The connected transport is reached through active_transport, whose
 * write() yields the slot holding it.
 */
#include "networking/transport_hierarchy/connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../transport_test_support.hpp"
#include "networking/transport.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support/captured_log.hpp"
#include "websocket_test_server.hpp"

namespace networking {
namespace {

namespace asio = boost::asio;
using test_support::both;
using test_support::example_message;
using test_support::WebSocketTestServer;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A 3-second attempt limit keeps the failing dials in these tests short.
TransportOptions quick_options() {
  TransportOptions options;
  options.attempt_limit = std::chrono::seconds(3);
  return options;
}

// Sends example_message through the current transport and expects the same message back. The early
// return keeps a missing transport from being dereferenced after the failed expectation.
asio::awaitable<void> expect_echo(ActiveTransport& slot) {
  auto transport = co_await slot.write();
  EXPECT_TRUE(*transport);
  if (!*transport) co_return;
  co_await (*transport)->send(example_message());
  EXPECT_EQ(co_await (*transport)->receive(), example_message());
}

TEST(TransportHierarchyConnect, PassesOverAnEndpointItCannotDialAfterOneWarning) {
  platform::log::CapturedLog log("networking::transport_hierarchy=info");
  platform::Runtime runtime(2);
  WebSocketTestServer server(runtime.executor());
  // Only slots 0 and 2 are set, and slot 0 cannot be dialled, so connect has to fall through to
  // the WebSocket server.
  TransportHierarchy record({"webtransport://active", std::nullopt, server.url(), std::nullopt});
  runtime.block_on([&]() -> asio::awaitable<void> {
    co_await record.connect(quick_options());
    co_await expect_echo(*record.active_transport);
    auto slot = co_await record.active_transport->write();
    co_await (*slot)->close();
  }());
  // Four lines appear in order: the QUIC attempt, one warning for its failure, then the WebSocket
  // attempt and its success. The two empty slots log nothing.
  EXPECT_THAT(log.untimed_lines(),
              ElementsAre(HasSubstr(" INFO "), HasSubstr(" WARN "), HasSubstr(" INFO "),
                          HasSubstr(" INFO ")));
  EXPECT_THAT(log.messages(),
              ElementsAre("Connecting QUIC stream transport to webtransport://active",
                          StartsWith("QUIC stream transport to webtransport://active failed: "),
                          "Connecting WebSocket transport to " + server.url(),
                          "Connected WebSocket transport to " + server.url()));
}

// Every kind fails its own way; the error names each attempt, and no password of a URL shows.
TEST(TransportHierarchyConnect, FailingEveryAttemptGivesOneCausePerAttempt) {
  platform::log::CapturedLog log("networking::transport_hierarchy=info");
  platform::Runtime runtime(2);
  // Every slot is filled so that each one fails. The WebSocket URL carries user info with a
  // password, and the TCP URL has no key configured.
  TransportHierarchy record({"webtransport://active", "webrtc://peer",
                             "ws://user:secret@127.0.0.1:1/ws", "tcp://127.0.0.1:1"});
  std::optional<TransportError> failure;
  runtime.block_on([&]() -> asio::awaitable<void> {
    try {
      co_await record.connect(quick_options());
    } catch (const TransportError& error) {
      failure = error;
    }
  }());
  ASSERT_TRUE(failure);
  // The message counts the attempts. causes holds one entry per attempt, in slot order, each
  // prefixed with the kind and the URL, and the WebSocket URL shows *** in place of its user info.
  EXPECT_EQ(failure->message(), "no transport could be connected (4 attempts)");
  EXPECT_THAT(failure->causes(),
              ElementsAre(StartsWith("QUIC stream to webtransport://active: cannot dial"),
                          StartsWith("WebRTC to webrtc://peer: "),
                          StartsWith("WebSocket to ws://***@127.0.0.1:1/ws: "),
                          "encrypted TCP to tcp://127.0.0.1:1: no key is configured for encrypted TCP"));
  // Every log line is checked for the password, and exactly one warning is expected per failed
  // attempt.
  std::size_t warnings = 0;
  for (const auto& line : log.lines()) {
    EXPECT_THAT(line, Not(HasSubstr("secret")));
    warnings += line.find(" WARN ") != std::string::npos;
  }
  EXPECT_EQ(warnings, 4u);
  for (const auto& cause : failure->causes()) EXPECT_THAT(cause, Not(HasSubstr("secret")));
  // After total failure the active slot holds a null transport.
  EXPECT_EQ(**record.active_transport->try_read(), nullptr);
}

TEST(TransportHierarchyConnect, ReconnectingReplacesAndClosesTheOldTransport) {
  platform::Runtime runtime(2);
  WebSocketTestServer server(runtime.executor());
  TransportHierarchy record({std::nullopt, std::nullopt, server.url(), std::nullopt});
  runtime.block_on([&]() -> asio::awaitable<void> {
    co_await record.connect(quick_options());
    // The raw pointer is kept only to compare identity after the second connect.
    const Transport* first = (*record.active_transport->try_read())->get();
    co_await record.connect(quick_options());
    EXPECT_NE((*record.active_transport->try_read())->get(), first);
    co_await expect_echo(*record.active_transport);
    auto slot = co_await record.active_transport->write();
    co_await (*slot)->close();
  }());
  // The server notices ended connections on its own thread, so the test polls for up to 10 seconds
  // until it has seen two.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.ended().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Two accepts show that the second connect dialled anew, and two endings show that the first
  // transport was closed when it was replaced.
  EXPECT_EQ(server.accepted(), 2);
  // Both ended with a Close of ours, without a status code.
  EXPECT_THAT(server.ended(), ElementsAre(0, 0));
}

TEST(TransportHierarchyConnect, DialsEncryptedTcpWithTheConfiguredKey) {
  platform::Runtime runtime(2);
  const std::vector<std::uint8_t> key(32, 0x42);
  // The listener and the hierarchy share this key. Listening on port 0 returns the port actually
  // bound, which then goes into the tcp URL.
  SecureTransport holder(key);
  runtime.block_on([&]() -> asio::awaitable<void> {
    const auto address =
        co_await holder.listen({asio::ip::make_address("127.0.0.1"), 0});
    TransportHierarchy record(
        {std::nullopt, std::nullopt, std::nullopt, fmt::format("tcp://127.0.0.1:{}", address.port())});
    auto options = quick_options();
    // Without tcp_key, the TCP slot fails with the no-key cause seen in the previous test.
    options.tcp_key = holder.key();
    std::optional<SecureConnection> accepted;
    auto accepting = [&]() -> asio::awaitable<void> { accepted.emplace(co_await holder.accept()); };
    auto connecting = [&]() -> asio::awaitable<void> { co_await record.connect(options); };
    // Accepting and connecting run together, since the dial cannot complete while nothing accepts
    // on the listener.
    co_await both(accepting(), connecting());
    auto slot = co_await record.active_transport->write();
    co_await (*slot)->send(example_message());
    // The accepting side reads raw frame bodies, so the sent message arrives as exactly its
    // encode() bytes.
    EXPECT_EQ(co_await accepted->receive(), example_message().encode());
  }());
}

}  // namespace
}  // namespace networking
