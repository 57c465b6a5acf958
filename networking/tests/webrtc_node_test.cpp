// connect against the node program itself: its signalling endpoint answers our offer and its
// WebRTC stack takes the data channel we open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "networking/transport_hierarchy.hpp"
#include "networking/transport_hierarchy/transport_options.hpp"
#include "networking/transport_hierarchy/webrtc_stack.hpp"
#include "networking/transport_hierarchy/webrtc_transport.hpp"
#include "networking_test_paths.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support/captured_log.hpp"
#include "webrtc_test_support.hpp"

namespace networking {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The node's signalling endpoint, at the address and port named in its start-up log line below.
constexpr std::string_view kNodeSignal = "http://198.18.0.2:7082/signal";

// True once any output line of the node ends with message, so whatever precedes the text on that
// line is ignored.
bool logged(const test_support::PeerProcess& node, std::string_view message) {
  for (const auto& line : node.lines()) {
    if (line.size() >= message.size() && line.ends_with(message)) return true;
  }
  return false;
}

TEST(WebRTCAgainstTheNode, ConnectOpensADataChannelThatTheNodeAnnounces) {
  if (const auto& why = test_support::enter_private_network()) GTEST_SKIP() << *why;
  // Named by this process's id, so that concurrent runs never share a storage directory.
  const auto storage = std::filesystem::temp_directory_path() /
                       ("webrtc-node-test-" + std::to_string(::getpid()));
  // The node inherits this environment, so it has to be set before the process is spawned.
  setenv("NO_COLOR", "1", 1);
  test_support::PeerProcess node({SYNCHRONIZER_NODE_BINARY, "start", "--api-addr",
                                  "198.18.0.2:7080", "--storage-dir", storage.string()});
  // Connecting before the signalling server listens would fail, so the test waits up to 30 s for
  // its log line.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return logged(node, "Synchronizer WebRTC signaling server listening on 198.18.0.2:7082"); },
      30s))
      << "the node did not start its signalling endpoint";

  platform::log::CapturedLog log("networking::transport_hierarchy=info");
  {
    // The runtime and the transport live in this scope, so both are gone before the stack call
    // below.
    platform::Runtime runtime(2);
    TransportHierarchy record({std::nullopt, std::string(kNodeSignal), std::nullopt, std::nullopt});
    runtime.block_on(record.connect(TransportOptions{}));
    EXPECT_TRUE(test_support::wait_until(
        [&] { return logged(node, "Synchronizer WebRTC data channel established: transport"); }, 15s))
        << "the node never saw our data channel";
    // The active transport has to be the WebRTC one; the test closes it explicitly.
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto active = co_await record.active_transport->write();
      EXPECT_NE(dynamic_cast<WebRTCTransport*>(active->get()), nullptr);
      co_await (*active)->close();
    }());
  }
  WebRTCStack::shared().call([] {});  // our peer connection is gone before the node stops
  // Exactly one connect attempt and one success are logged at info for this module.
  EXPECT_THAT(log.messages(),
              ElementsAre("Connecting WebRTC transport to " + std::string(kNodeSignal),
                          "Connected WebRTC transport to " + std::string(kNodeSignal)));
  std::filesystem::remove_all(storage);
}

}  // namespace
}  // namespace networking
