#include "networking/transport_hierarchy/webrtc_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "../transport_test_support.hpp"
#include "networking/transport_hierarchy/gstreamer_webrtc.hpp"
#include "networking/transport_hierarchy/webrtc_connect.hpp"
#include "networking/transport_hierarchy/webrtc_stack.hpp"
#include "networking_test_paths.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support/captured_log.hpp"
#include "webrtc_test_support.hpp"

namespace networking {
namespace {

using namespace std::chrono_literals;
using test_support::message_of;
using test_support::PeerProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kSignal = "http://198.18.0.2:7082/signal";

TransportMessage command(std::uint64_t id, std::string_view text) {
  TransportMessage message = message_of(id, 0);
  message.payload.assign(text.begin(), text.end());
  return message;
}

// One aiortc answerer per test process, in the test's private network.
class WebRTCTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const auto& why = test_support::enter_private_network()) {
      skip_ = *why;
      return;
    }
    peer_ = new PeerProcess({"/usr/bin/python3", NETWORKING_TESTS_DIR "/webrtc_aiortc_peer.py",
                             "198.18.0.2", "7082"});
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

  std::unique_ptr<WebRTCTransport> connect(std::string query = {}) {
    return run(connect_webrtc(std::string(kSignal) + query, options_));
  }

  void send(WebRTCTransport& transport, const TransportMessage& message) {
    run(transport.send(message));
  }

  std::optional<TransportMessage> receive(WebRTCTransport& transport) {
    return run(transport.receive());
  }

  // For a receive that would wait for ever if the transport were wrong: the test process ends
  // with the failure rather than hanging until the test's time-out.
  std::optional<TransportMessage> receive_within(WebRTCTransport& transport,
                                                 std::chrono::seconds limit) {
    auto result = boost::asio::co_spawn(runtime_->executor(), transport.receive(),
                                        boost::asio::use_future);
    if (result.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "receive() did not return within %llds\n",
                   static_cast<long long>(limit.count()));
      std::_Exit(1);
    }
    return result.get();
  }

  static inline std::string skip_;
  static inline PeerProcess* peer_ = nullptr;
  TransportOptions options_;
  std::optional<platform::Runtime> runtime_;
};

TEST_F(WebRTCTransportTest, ConnectOpensTheChannelAndAThousandMessagesEchoIntact) {
  auto transport = connect();
  ASSERT_TRUE(peer_->wait_for_line("open transport", 5s));
  constexpr int kBatch = 50;
  for (int first = 0; first < 1000; first += kBatch) {
    std::vector<TransportMessage> sent;
    for (int i = first; i < first + kBatch; ++i) {
      sent.push_back(message_of(static_cast<std::uint64_t>(i), static_cast<std::size_t>(i * 61) % 60000));
      send(*transport, sent.back());
    }
    for (const auto& expected : sent) {
      auto received = receive(*transport);
      ASSERT_TRUE(received);
      ASSERT_EQ(*received, expected);
    }
  }
}

// GStreamer hands a text-marked message over as a C string, which ends at its first zero
// byte, and every record holds zero bytes in its length fields: the text-marked echo reaches
// the decoder as those first bytes, exactly as a binary message of the same bytes would.
TEST_F(WebRTCTransportTest, ATextMarkedMessageGoesThroughTheQueueAndDecoderLikeABinaryOne) {
  auto transport = connect();
  const TransportMessage sent = command(0x4141, "!text");
  send(*transport, sent);
  const auto encoded = sent.encode();
  const std::vector<std::uint8_t> up_to_zero(encoded.begin(),
                                             std::find(encoded.begin(), encoded.end(), 0));
  const auto expected = TransportMessage::decode(up_to_zero);
  ASSERT_FALSE(expected);
  try {
    receive(*transport);
    FAIL() << "a text-marked record decoded";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportErrorKind::decode);
    EXPECT_EQ(error.message(), expected.error().message);
  }
  const TransportMessage after = message_of(2, 10);
  send(*transport, after);
  EXPECT_EQ(receive(*transport), after);
}

TEST_F(WebRTCTransportTest, AnUndecodableMessageIsAnErrorAndTheNextOneDecodes) {
  auto transport = connect();
  const TransportMessage sent = command(7, "!garbage");
  send(*transport, sent);
  try {
    receive(*transport);
    FAIL() << "three bytes decoded";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportErrorKind::decode);
  }
  EXPECT_EQ(receive(*transport), sent);
}

// Past the queue's 100 the echoes wait inside the stack; none is lost or reordered.
TEST_F(WebRTCTransportTest, MessagesSentWhileNobodyReceivesAllArriveInOrder) {
  auto transport = connect();
  std::vector<TransportMessage> sent;
  for (std::uint64_t id = 0; id < 300; ++id) {
    sent.push_back(message_of(id, 200));
    send(*transport, sent.back());
  }
  for (const auto& expected : sent) EXPECT_EQ(receive(*transport), expected);
}

// How many lines of the peer so far start with `prefix`.
std::size_t lines_starting(const PeerProcess& peer, std::string_view prefix) {
  const auto lines = peer.lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

// A peer that sends as fast as the channel lets it, for 10 s, to a transport that nobody
// receives from: the process grows by little more than the full queue, because the peer is
// made to wait; then receiving takes every message, in order.
TEST_F(WebRTCTransportTest, APeerSendingToNobodyWaitsAndThenEveryMessageArrivesInOrder) {
  constexpr std::uint64_t kGrowthLimitKib = 64 * 1024;
  struct Case {
    std::size_t payload;
  };
  for (const Case& c : {Case{1024}, Case{60000}}) {
    SCOPED_TRACE(c.payload);
    auto transport = connect();
    ASSERT_TRUE(peer_->wait_for_line("open transport", 5s));
    const std::size_t pours = lines_starting(*peer_, "poured ");
    const std::uint64_t before = test_support::resident_kib();
    send(*transport, command(1, "!pour:10:" + std::to_string(c.payload)));
    std::uint64_t most = before;
    const auto end = std::chrono::steady_clock::now() + 11s;
    while (std::chrono::steady_clock::now() < end) {
      most = std::max(most, test_support::resident_kib());
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(test_support::wait_until(
        [&] { return lines_starting(*peer_, "poured ") > pours; }, 20s));
    if (test_support::kResidentSizeShowsHeldMemory) {
      EXPECT_LE(most - before, kGrowthLimitKib) << "grew by " << (most - before) << " KiB";
    }

    std::uint64_t next = 1;
    for (;;) {
      auto received = receive_within(*transport, 120s);
      ASSERT_TRUE(received) << "the channel ended after " << next - 1;
      if (received->id == 0) {
        const std::string text(received->payload.begin(), received->payload.end());
        EXPECT_EQ(text, "!end:" + std::to_string(next - 1));
        break;
      }
      ASSERT_EQ(received->id, next) << "lost or out of order";
      ASSERT_EQ(received->payload.size(), c.payload);
      ++next;
    }
    // More than the queue and the channel's buffers hold: the sender was held back and went on.
    EXPECT_GT(next - 1, kWebRTCReceiveQueue);
  }
}

// The peer's close comes while the queue is full and a handler waits for room; what was sent
// before it is still received, then the end.
TEST_F(WebRTCTransportTest, WhenThePeerClosesTheQueueDrainsAndThenEnds) {
  auto transport = connect();
  send(*transport, command(1, "!close:150"));
  for (std::uint64_t id = 1; id <= 150; ++id) {
    auto received = receive(*transport);
    ASSERT_TRUE(received) << "message " << id;
    EXPECT_EQ(received->id, id);
  }
  EXPECT_EQ(receive_within(*transport, 20s), std::nullopt);
  EXPECT_EQ(receive_within(*transport, 20s), std::nullopt);
}

TEST_F(WebRTCTransportTest, OurCloseReachesThePeer) {
  auto transport = connect();
  ASSERT_TRUE(peer_->wait_for_line("open transport", 5s));
  run(transport->close());
  EXPECT_TRUE(peer_->wait_for_line("closed transport", 10s));
  EXPECT_THROW(send(*transport, message_of(1, 1)), TransportError);
}

// aiortc offers 65536 bytes; the refusal leaves the channel as it was.
TEST_F(WebRTCTransportTest, AMessageAboveThePeersMaximumSizeFailsToSend) {
  auto transport = connect();
  try {
    send(*transport, message_of(1, 65536));
    FAIL() << "a message above max-message-size was sent";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportErrorKind::channel);
    EXPECT_THAT(error.message(), HasSubstr("too large"));
  }
  const TransportMessage fits = message_of(2, 65536 - 100);
  send(*transport, fits);
  EXPECT_EQ(receive(*transport), fits);
}

TEST_F(WebRTCTransportTest, ARefusedOfferFailsWithTheAnswersErrorAsItsCause) {
  try {
    connect("?refuse=no%20room%20here");
    FAIL() << "a refused offer connected";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportErrorKind::channel);
    EXPECT_THAT(error.causes(), ElementsAre("no room here"));
  }
}

// After each send returns, the channel holds at most the limit and the message just handed
// over, however fast the sender goes.
TEST_F(WebRTCTransportTest, SendingWaitsWhileTheChannelHoldsMoreThanItsLimit) {
  auto transport = connect();
  constexpr std::size_t kPayload = 60000;
  guint64 most = 0;
  for (std::uint64_t id = 0; id < 400; ++id) {
    TransportMessage message = command(id, "!sink");
    message.payload.resize(kPayload, 's');
    send(*transport, message);
    guint64 amount = 0;
    g_object_get(transport->channel(), "buffered-amount", &amount, nullptr);
    most = std::max(most, amount);
  }
  EXPECT_LE(most, kWebRTCSendBufferLimit + kPayload + 100);
  EXPECT_GT(most, kWebRTCSendBufferLimit / 2) << "the peer kept up: the limit was never tested";
}

// ---- the queue at its edge: a test thread in the role of GStreamer's delivering thread ----

std::vector<std::uint8_t> encoded(std::uint64_t id) { return message_of(id, 8).encode(); }

void emit_message(GstWebRTCDataChannel* channel, const std::vector<std::uint8_t>& bytes) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  g_signal_emit_by_name(channel, "on-message-data", data);
  g_bytes_unref(data);
}

// While the queue is full, the handler that waits for room holds webrtcbin's task thread, which
// also delivers "on-buffered-amount-low"; a sender above the limit must still get through.
TEST_F(WebRTCTransportTest, SendingGetsThroughWhileTheReceiveQueueIsFull) {
  auto transport = connect();
  GstWebRTCDataChannel* channel = transport->channel();
  for (std::uint64_t id = 0; id < kWebRTCReceiveQueue; ++id) emit_message(channel, encoded(id));
  // Its echo finds the queue full, and webrtcbin's task thread waits with it.
  send(*transport, message_of(kWebRTCReceiveQueue, 8));

  std::atomic<bool> done = false;
  std::thread watchdog([&] {
    // A sender stuck for good is let go by closing the channel, and the test fails.
    if (!test_support::wait_until([&] { return done.load(); }, 60s)) {
      gst_webrtc_data_channel_close(channel);
    }
  });
  constexpr std::size_t kPayload = 60000;
  guint64 most = 0;
  for (std::uint64_t id = 0; id < 300; ++id) {
    TransportMessage message = command(id, "!sink");
    message.payload.resize(kPayload, 's');
    ASSERT_NO_THROW(send(*transport, message)) << "message " << id;
    guint64 amount = 0;
    g_object_get(channel, "buffered-amount", &amount, nullptr);
    most = std::max(most, amount);
  }
  done = true;
  watchdog.join();
  EXPECT_GT(most, kWebRTCSendBufferLimit / 2) << "the peer kept up: the limit was never tested";
  for (std::uint64_t id = 0; id <= kWebRTCReceiveQueue; ++id) EXPECT_EQ(receive(*transport)->id, id);
}

TEST_F(WebRTCTransportTest, AHundredMessagesQueueAndTheNextWaitsForOneReceive) {
  auto transport = connect();
  std::atomic<int> returned = 0;
  std::thread emitter([&, channel = transport->channel()] {
    for (std::uint64_t id = 0; id <= kWebRTCReceiveQueue; ++id) {
      emit_message(channel, encoded(id));
      ++returned;
    }
  });
  ASSERT_TRUE(test_support::wait_until([&] { return returned == 100; }, 30s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returned.load(), 100) << "the 101st was queued beyond the capacity";
  EXPECT_EQ(receive(*transport)->id, 0u);
  emitter.join();
  EXPECT_EQ(returned.load(), 101);
  for (std::uint64_t id = 1; id <= kWebRTCReceiveQueue; ++id) EXPECT_EQ(receive(*transport)->id, id);
}

// Whether thread `tid` of this process sits in a futex wait (x86-64's system call 202), which is
// where a thread parked on a condition variable is.
bool waits_in_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && number == 202;
}

TEST_F(WebRTCTransportTest, DroppingTheTransportReleasesAWaitingHandlerWithOneWarning) {
  platform::log::CapturedLog log("networking=warn");
  auto transport = connect();
  std::atomic<int> returned = 0;
  std::atomic<pid_t> emitter_tid = 0;
  GstWebRTCDataChannel* channel = transport->channel();
  g_object_ref(channel);
  std::thread emitter([&] {
    emitter_tid = gettid();
    for (std::uint64_t id = 0; id <= kWebRTCReceiveQueue; ++id) {
      emit_message(channel, encoded(id));
      ++returned;
    }
  });
  ASSERT_TRUE(test_support::wait_until([&] { return returned == 100; }, 30s));
  // The 101st message's handler must be parked in the full queue before the transport goes,
  // or it would find no queue and drop its message without a word: wait until the emitting
  // thread has been seen blocked three times in a row, 50 ms apart (a short wait for one of
  // GLib's locks on the way in does not last that long).
  int parked_seen = 0;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        parked_seen = waits_in_futex(emitter_tid) ? parked_seen + 1 : 0;
        if (parked_seen < 3) std::this_thread::sleep_for(50ms);
        return parked_seen >= 3;
      },
      30s));
  EXPECT_EQ(returned.load(), 100);
  transport.reset();
  emitter.join();
  emit_message(channel, encoded(200));  // no handler is left to take it
  g_object_unref(channel);
  EXPECT_THAT(log.messages(), ElementsAre("Failed to queue WebRTC message: channel closed"));
}

}  // namespace
}  // namespace networking
