// connect against the node program itself: its signalling endpoint answers our offer and its
// WebRTC stack takes the data channel we open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../transport_test_support.hpp"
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

constexpr std::string_view kNodeSignal = "http://198.18.0.2:7082/signal";

bool logged(const test_support::PeerProcess& node, std::string_view message) {
  for (const auto& line : node.lines()) {
    if (line.size() >= message.size() && line.ends_with(message)) return true;
  }
  return false;
}

TEST(WebRTCAgainstTheNode, ConnectOpensADataChannelThatTheNodeAnnounces) {
  if (const auto& why = test_support::enter_private_network()) GTEST_SKIP() << *why;
  const auto storage = std::filesystem::temp_directory_path() /
                       ("webrtc-node-test-" + std::to_string(::getpid()));
  setenv("NO_COLOR", "1", 1);
  test_support::PeerProcess node({SYNCHRONIZER_NODE_BINARY, "start", "--api-addr",
                                  "198.18.0.2:7080", "--storage-dir", storage.string()});
  ASSERT_TRUE(test_support::wait_until(
      [&] { return logged(node, "Synchronizer WebRTC signaling server listening on 198.18.0.2:7082"); },
      30s))
      << "the node did not start its signalling endpoint";

  platform::log::CapturedLog log("networking::transport_hierarchy=info");
  {
    platform::Runtime runtime(2);
    TransportHierarchy record({std::nullopt, std::string(kNodeSignal), std::nullopt, std::nullopt});
    runtime.block_on(record.connect(TransportOptions{}));
    EXPECT_TRUE(test_support::wait_until(
        [&] { return logged(node, "Synchronizer WebRTC data channel established: transport"); }, 15s))
        << "the node never saw our data channel";
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto active = co_await record.active_transport->write();
      EXPECT_NE(dynamic_cast<WebRTCTransport*>(active->get()), nullptr);
      co_await (*active)->close();
    }());
  }
  WebRTCStack::shared().call([] {});  // our peer connection is gone before the node stops
  EXPECT_THAT(log.messages(),
              ElementsAre("Connecting WebRTC transport to " + std::string(kNodeSignal),
                          "Connected WebRTC transport to " + std::string(kNodeSignal)));
  std::filesystem::remove_all(storage);
}

// The node takes its data channels' messages and reads none of them: a sender as fast as it can
// for 10 s leaves the node's memory where it was.
TEST(WebRTCAgainstTheNode, ASenderAsFastAsItCanLeavesTheNodesMemoryBounded) {
  if (!test_support::kResidentSizeShowsHeldMemory) GTEST_SKIP() << "a sanitizer's allocator";
  if (const auto& why = test_support::enter_private_network()) GTEST_SKIP() << *why;
  const auto storage = std::filesystem::temp_directory_path() /
                       ("webrtc-node-stall-" + std::to_string(::getpid()));
  setenv("NO_COLOR", "1", 1);
  test_support::PeerProcess node({SYNCHRONIZER_NODE_BINARY, "start", "--api-addr",
                                  "198.18.0.2:7080", "--storage-dir", storage.string()});
  ASSERT_TRUE(test_support::wait_until(
      [&] { return logged(node, "Synchronizer WebRTC signaling server listening on 198.18.0.2:7082"); },
      30s));
  {
    platform::Runtime runtime(2);
    TransportHierarchy record({std::nullopt, std::string(kNodeSignal), std::nullopt, std::nullopt});
    runtime.block_on(record.connect(TransportOptions{}));
    ASSERT_TRUE(test_support::wait_until(
        [&] { return logged(node, "Synchronizer WebRTC data channel established: transport"); }, 15s));
    const std::uint64_t before = test_support::resident_kib(node.pid());
    ASSERT_GT(before, 0u);
    std::uint64_t most = before;
    std::uint64_t sent = 0;
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto active = co_await record.active_transport->write();
      const auto message = test_support::message_of(1, 60000);
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < end) {
        co_await (*active)->send(message);
        if (++sent % 64 == 0) most = std::max(most, test_support::resident_kib(node.pid()));
      }
      co_await (*active)->close();
    }());
    EXPECT_LE(most - before, 64u * 1024) << "the node grew by " << (most - before) << " KiB";
    // Far beyond the 4 MiB our channel holds: the node took them.
    EXPECT_GT(sent * 60000, 64u * 1024 * 1024) << sent << " messages";
  }
  WebRTCStack::shared().call([] {});
  std::filesystem::remove_all(storage);
}

}  // namespace
}  // namespace networking
