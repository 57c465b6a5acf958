/*
 * Runs Ping between real swarms on a two-thread runtime and checks the events each side reports.
 * Successful round trips are recorded on both sides. A peer that reads but never answers makes the
 * pinger time out without losing the connection. A peer without the protocol is reported once. A
 * peer resets a third inbound ping stream. PingNode wires an event log, the Ping behaviour and a
 * TestNode together, and SilentPing stands in for a peer that swallows ping streams.
 */
#include "networking/libp2p/ping.hpp"

#include <gtest/gtest.h>

#include "swarm_harness.hpp"

namespace networking::libp2p {
namespace {

using testing::BasicEventLog;
using testing::run_on;
using testing::TestNode;

using PingLog = BasicEventLog<std::variant<PingEvent>>;

// A 50 ms interval and a 300 ms timeout; the round-trip check below expects every rtt to stay
// under that 300 ms.
constexpr PingConfig kQuick{std::chrono::milliseconds(50), std::chrono::milliseconds(300)};

// Members are built in declaration order, so log exists before ping takes its handler, and ping
// exists before node takes its address.
struct PingNode {
  explicit PingNode(const boost::asio::any_io_executor& executor, PingConfig config = kQuick)
      : ping(config, log.handler()), node(executor, {}, Keypair::generate(), {&ping}) {}
  PingLog log;
  Ping ping;
  TestNode node;
};

TEST(Ping, BothSidesMeasureTheRoundTrip) {
  platform::Runtime runtime(2);
  PingNode a(runtime.executor()), b(runtime.executor());
  ASSERT_TRUE(a.node.swarm->dial(b.node.listen("/ip4/127.0.0.1/tcp/0")));
  for (PingNode* side : {&a, &b}) {
    const PeerId other = (side == &a ? b : a).node.swarm->local_peer_id();
    // Both sides run Ping, so each must record three successful events naming the other peer.
    EXPECT_EQ(side->log.wait_count<PingEvent>(3, [&](const PingEvent& e) { return e.ok() && e.peer == other; }), 3u);
    for (const auto& event : side->log.events()) {
      const auto& e = std::get<PingEvent>(event);
      EXPECT_TRUE(e.ok()) << debug_string(e);
      EXPECT_GT(e.rtt.count(), 0);
      EXPECT_LT(e.rtt, std::chrono::milliseconds(300));
    }
  }
}

// Takes ping streams and reads them, but never answers.
class SilentPing final : public Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {std::string(kPingProtocol)}; }
  // The executor is kept here because on_inbound_stream has no swarm to spawn on.
  void on_start(Swarm& swarm) override { executor_ = swarm.executor(); }
  void on_inbound_stream(Stream stream) override { platform::spawn(executor_, swallow(std::move(stream))); }

 private:
  // Reads until an error or an empty chunk at the end of the stream, and never writes, so the
  // pinger's wait for its echo can only end in its timeout.
  static boost::asio::awaitable<void> swallow(Stream stream) {
    std::vector<std::uint8_t> chunk;
    boost::system::error_code error;
    do {
      co_await stream.read_chunk(chunk, error);
    } while (!error && !chunk.empty());
  }
  boost::asio::any_io_executor executor_;
};

TEST(Ping, AnUnansweredPingFailsAfterItsTimeoutAndTheConnectionStays) {
  platform::Runtime runtime(2);
  SilentPing silent;
  TestNode mute(runtime.executor(), {}, Keypair::generate(), {&silent});
  PingNode a(runtime.executor(), PingConfig{std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
  ASSERT_TRUE(a.node.swarm->dial(mute.listen("/ip4/127.0.0.1/tcp/0")));
  // With a 100 ms timeout, two "timed out" events arrive quickly.
  EXPECT_EQ(a.log.wait_count<PingEvent>(2, [](const PingEvent& e) { return e.failure == "timed out"; }), 2u);
  const PeerId peer = mute.swarm->local_peer_id();
  // The connection is checked on the swarm's own executor, as the other calls from the test thread
  // are.
  EXPECT_TRUE(run_on(a.node.swarm->executor(), [&] { return a.node.swarm->is_connected(peer); }));
}

TEST(Ping, APeerWithoutPingIsReportedOnceAndNotPingedAgain) {
  platform::Runtime runtime(2);
  TestNode plain(runtime.executor());
  PingNode a(runtime.executor());
  ASSERT_TRUE(a.node.swarm->dial(plain.listen("/ip4/127.0.0.1/tcp/0")));
  const auto unsupported = a.log.wait_for<PingEvent>([](const PingEvent& e) { return e.unsupported; });
  ASSERT_TRUE(unsupported);
  EXPECT_FALSE(unsupported->ok());
  // Within 300 ms, with pings every 50 ms, there is still only the one unsupported event, so the
  // peer was not pinged again.
  EXPECT_EQ(a.log.wait_count<PingEvent>(2, {}, std::chrono::milliseconds(300)), 1u);
}

// All three streams are opened before any ping, so they are open together when the third arrives.
boost::asio::awaitable<void> ping_by_hand(Swarm& swarm, PeerId peer, std::vector<Stream>& streams,
                                          std::vector<bool>& echoed) {
  // The third may already fail to open: the reset can overtake the protocol's answer. Such a
  // stream stays empty, and its ping fails like one on a reset stream.
  for (int i = 0; i < 3; ++i) {
    boost::system::error_code error;
    std::vector<std::string> protocols{std::string(kPingProtocol)};
    streams.push_back(co_await swarm.open_stream(peer, std::move(protocols), error));
  }
  for (auto& stream : streams) {
    std::vector<std::uint8_t> payload(kPingPayloadBytes, 0x5a), back(kPingPayloadBytes);
    boost::system::error_code error;
    co_await stream.write(payload, error);
    std::size_t have = 0;
    // A read of zero bytes means the peer ended the stream, so the loop stops early.
    while (!error && have < back.size()) {
      const std::size_t n = co_await stream.read_some(std::span(back).subspan(have), error);
      if (n == 0) break;
      have += n;
    }
    // A stream counts as echoed only when all kPingPayloadBytes came back equal to what was sent.
    echoed.push_back(!error && have == back.size() && back == payload);
  }
}

TEST(Ping, AThirdInboundStreamOfOnePeerIsReset) {
  platform::Runtime runtime(2);
  PingNode b(runtime.executor(), PingConfig{std::chrono::hours(1), std::chrono::seconds(20)});
  TestNode a(runtime.executor());
  ASSERT_TRUE(a.swarm->dial(b.node.listen("/ip4/127.0.0.1/tcp/0")));
  ASSERT_TRUE(a.log.wait_for<ConnectionEstablished>());
  std::vector<Stream> streams;
  std::vector<bool> echoed;
  runtime.block_on(ping_by_hand(*a.swarm, b.node.swarm->local_peer_id(), streams, echoed));
  // The first two streams are echoed and the third is reset.
  EXPECT_EQ(echoed, (std::vector<bool>{true, true, false}));
}

}  // namespace
}  // namespace networking::libp2p
