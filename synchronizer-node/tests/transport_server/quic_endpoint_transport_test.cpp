// The node's QUIC endpoint as the QUIC transport of the library sees it.
#include "synchronizer_node/transport_server/quic_endpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "networking/transport_hierarchy/webtransport_transport.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_ca.hpp"
#include "test_support/captured_log.hpp"
#include "transport_test_support.hpp"

namespace synchronizer_node::transport_server {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using networking::TransportError;
using networking::TransportOptions;
using networking::WebTransportTransport;
using networking::test_support::example_message;
using networking::test_support::failure_of;
using networking::test_support::TemporaryDirectory;
using networking::test_support::TestCa;
using ::testing::HasSubstr;

// Per-test setup: a captured log, a runtime, a registry, and a test CA whose certificate is
// written to a temporary directory as the client's only trust anchor. Connect attempts are limited
// to 5 seconds.
struct Endpoint {
  platform::log::CapturedLog log{"synchronizer_node::transport_server=info"};
  platform::Runtime runtime{2};
  std::shared_ptr<ConnectionRegistry> connections = ConnectionRegistry::create();
  TestCa ca;
  TemporaryDirectory directory;
  TransportOptions options;
  udp::endpoint address;
  std::string url;

  explicit Endpoint(const char* ip)
      : address(asio::ip::make_address(ip), 7083),
        url(fmt::format("https://{}:7083/webtransport", ip)) {
    options.trust_anchor_files = {ca.write_pem(directory.path())};
    options.attempt_limit = std::chrono::seconds(5);
  }
};

// The endpoint ends its half of the client's stream at once and stops the client's half:
// the transport reads an early end, and the next send fails.
TEST(QuicEndpointTransport, TheEndpointsFinFailsReceiveAndItsStopSendingFailsSend) {
  Endpoint node("127.0.0.69");
  // A leaf issued by the test CA for localhost and the node's IP replaces the endpoint's own
  // self-signed certificate, so the client trusts it.
  const auto leaf = node.ca.issue({"localhost", "127.0.0.69"});
  node.runtime.block_on(start_http3_server(
      node.address, node.connections,
      std::make_shared<const networking::quic::QuicServerTls>(leaf.certificate_der, leaf.private_key_der)));
  node.runtime.block_on([&]() -> asio::awaitable<void> {
    auto transport = co_await WebTransportTransport::connect(node.url, node.options);
    co_await transport->send(example_message());
    // The endpoint sends FIN with no data, so receive fails having read none of the 4 bytes it
    // expected first.
    const auto ended = co_await failure_of(transport->receive());
    EXPECT_THAT(ended.message(), HasSubstr("ended after 0 of 4 bytes"));
    // The stop of the client's half shows up on the next send, not on the first one.
    const auto stopped = co_await failure_of(transport->send(example_message()));
    EXPECT_THAT(stopped.message(), HasSubstr("the server stopped the stream"));
    co_await transport->close();
  }());
  EXPECT_TRUE(node.log.wait_for_message("Synchronizer WebTransport stream handler ended",
                                        std::chrono::seconds(10)));
}

TEST(QuicEndpointTransport, TheEndpointsSelfSignedCertificateIsRefused) {
  Endpoint node("127.0.0.70");
  // With no TLS argument, the endpoint uses its own self-signed certificate.
  node.runtime.block_on(start_http3_server(node.address, node.connections));
  node.runtime.block_on([&]() -> asio::awaitable<void> {
    // The connection is refused both with the test CA as the only anchor and with the system
    // store.
    for (bool system_store : {false, true}) {
      auto options = node.options;
      if (system_store) options.trust_anchor_files.clear();
      const auto refused = co_await failure_of(WebTransportTransport::connect(node.url, options));
      EXPECT_THAT(refused.message(), HasSubstr("The certificate is NOT trusted"));
    }
  }());
  // The server logs the refused handshake as a failed connection.
  EXPECT_TRUE(node.log.wait_for_message("Synchronizer WebTransport connection failed: ",
                                        std::chrono::seconds(10)));
}

}  // namespace
}  // namespace synchronizer_node::transport_server
