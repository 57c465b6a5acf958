/*
 * Checks WebRTCTransport against an aiortc answerer, a Python process started once per suite
 * inside the test's private network and shared by every test. If the network cannot be entered or
 * the peer never reports that it is listening, the suite records why and each test skips in SetUp.
 * Each test gets a two-thread runtime, and run blocks on a coroutine so that connect, send and
 * receive read as plain calls. The echo test sends batches and reads each batch back in order,
 * comparing every message with the one sent.
 */
#include "networking/transport_hierarchy/webrtc_transport.hpp"

#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "networking/transport_hierarchy/webrtc_connect.hpp"
#include "networking/transport_hierarchy/webrtc_stack.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "transport_test_support.hpp"
#include "webrtc_test_support.hpp"

namespace networking {
namespace {

using namespace std::chrono_literals;
using test_support::message_of;
using test_support::PeerProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kSignal = "http://198.18.0.2:7082/signal";

// Builds a message carrying this id whose payload is replaced by the bytes of text.
[[maybe_unused]] TransportMessage command(std::uint64_t id, std::string_view text) {
  TransportMessage message = message_of(id, 0);
  message.payload.assign(text.begin(), text.end());
  return message;
}

// One aiortc answerer per test process, in the test's private network.
class WebRTCTransportTest : public ::testing::Test {
 protected:
  // Runs once before any test; it leaves peer_ null when the private network cannot be entered.
  static void SetUpTestSuite() {
    if (const auto& why = test_support::enter_private_network()) {
      skip_ = *why;
      return;
    }
    peer_ = new PeerProcess({"/usr/bin/python3", NETWORKING_TESTS_DIR "/webrtc_aiortc_peer.py",
                             "198.18.0.2", "7082"});
    // A peer that never prints "listening" within 30 s stays allocated until TearDownTestSuite,
    // but every test skips.
    if (!peer_->wait_for_line("listening", 30s)) {
      skip_ = "the aiortc peer did not start (Debian's python3-aiortc and python3-aiohttp)";
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // A fresh runtime is built for each test in SetUp, so no threads carry over between tests.
    runtime_.emplace(2);  // its threads start in the test network too
  }

  // The peer connections of the transports the test dropped are gone once this returns.
  void TearDown() override {
    if (skip_.empty()) WebRTCStack::shared().call([] {});
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return runtime_->block_on(std::move(body));
  }

  // query is appended to the signalling URL as given; by default it is empty.
  std::unique_ptr<WebRTCTransport> connect(std::string query = {}) {
    return run(connect_webrtc(std::string(kSignal) + query, options_));
  }

  void send(WebRTCTransport& transport, const TransportMessage& message) {
    run(transport.send(message));
  }

  std::optional<TransportMessage> receive(WebRTCTransport& transport) {
    return run(transport.receive());
  }

  // Shared by all tests in the suite; empty means the peer is ready.
  static inline std::string skip_;
  // Owned by the suite and deleted in TearDownTestSuite.
  static inline PeerProcess* peer_ = nullptr;
  TransportOptions options_;
  std::optional<platform::Runtime> runtime_;
};

TEST_F(WebRTCTransportTest, ConnectOpensTheChannelAndAThousandMessagesEchoIntact) {
  auto transport = connect();
  ASSERT_TRUE(peer_->wait_for_line("open transport", 5s));
  // At most 50 echoes are unread at any time before the test drains them.
  constexpr int kBatch = 50;
  for (int first = 0; first < 1000; first += kBatch) {
    std::vector<TransportMessage> sent;
    for (int i = first; i < first + kBatch; ++i) {
      // Payload sizes vary with i and wrap below 60000: i = 983 gives 59963, while i = 984 gives
      // 60024 % 60000 = 24, and i = 0 sends an empty payload.
      sent.push_back(message_of(static_cast<std::uint64_t>(i), static_cast<std::size_t>(i * 61) % 60000));
      send(*transport, sent.back());
    }
    // Echoes must come back in the order sent, since each receive is compared with the next
    // message of the batch.
    for (const auto& expected : sent) {
      auto received = receive(*transport);
      ASSERT_TRUE(received);
      ASSERT_EQ(*received, expected);
    }
  }
}

}  // namespace
}  // namespace networking
