// The layer against js-libp2p 2.x: Noise, Yamux and multistream-select as another
// implementation speaks them. Exits 77 (skipped) when this machine cannot run the js peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "js_peer.hpp"
#include "networking/persistent_identity.hpp"
#include "../swarm_harness.hpp"
#include "../test_bytes.hpp"

namespace networking::libp2p {
namespace {

using testing::JsPeer;
using testing::jspeer_directory;
using testing::TestNode;

// 4 × 1024 × 1024 = 4,194,304 bytes, sent and compared in a single echo in each direction.
constexpr std::size_t kFourMiB = 4 * 1024 * 1024;

// Parses a multiaddr, recording a non-fatal failure and returning an empty Multiaddr when the text
// does not parse.
Multiaddr parse(const std::string& text) {
  std::string error;
  auto address = Multiaddr::parse(text, error);
  EXPECT_TRUE(address) << text << ": " << error;
  return address ? *address : Multiaddr();
}

// Fills the buffer with i*7 + i/4093 (truncated to a byte). i*7 alone repeats every 256 bytes; the
// i/4093 term shifts each 4093-byte run by one more, so a block moved or repeated by the transport
// shows up as a mismatch.
boost::asio::awaitable<void> echo_from_us(Swarm& swarm, PeerId peer, std::size_t size, std::size_t& same,
                                          boost::system::error_code& error) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
  std::vector<std::uint8_t> received;
  co_await testing::echo_round_trip(swarm, peer, data, received, error);
  // same holds the full size only when every byte came back in order, and 0 otherwise, so the test
  // compares it with kFourMiB.
  same = received == data ? received.size() : 0;
}

TEST(JsInterop, JsDialsUsAndEchoesFourMiBBothWays) {
  platform::Runtime runtime(2);
  TestNode ours(runtime.executor());
  const Multiaddr address = ours.listen("/ip4/127.0.0.1/tcp/0");
  JsPeer js(jspeer_directory());
  const auto started = js.call({{"cmd", "start"}});
  ASSERT_EQ(started["event"], "started") << started.dump();
  const auto dialed = js.call({{"cmd", "dial"}, {"addr", address.to_string()}});
  ASSERT_EQ(dialed["event"], "dialed") << dialed.dump();
  // js reports the peer id it authenticated; it must equal ours.
  EXPECT_EQ(dialed["peer_id"], ours.swarm->local_peer_id().to_base58());
  const auto established = ours.log.wait_for<ConnectionEstablished>();
  ASSERT_TRUE(established);
  EXPECT_EQ(established->peer.to_base58(), started["peer_id"]);
  // js dialed, so our side of the connection is the listener.
  EXPECT_FALSE(established->endpoint.dialer);

  // js opens the echo stream on the connection it made, sends 4 MiB and compares what returns.
  const auto echoed = js.call({{"cmd", "echo"}, {"addr", address.to_string()}, {"bytes", kFourMiB}});
  ASSERT_EQ(echoed["event"], "echoed") << echoed.dump();
  EXPECT_EQ(echoed["bytes"], kFourMiB);
  EXPECT_EQ(echoed["same"], true);
}

TEST(JsInterop, WeDialJsAndEchoFourMiBBothWays) {
  platform::Runtime runtime(2);
  TestNode ours(runtime.executor());
  JsPeer js(jspeer_directory());
  const auto started = js.call({{"cmd", "start"}, {"listen", "/ip4/127.0.0.1/tcp/0"}});
  ASSERT_EQ(started["event"], "started") << started.dump();
  const Multiaddr address = parse(started["addrs"][0]);
  ASSERT_TRUE(ours.swarm->dial(address));
  const auto established = ours.log.wait_for<ConnectionEstablished>();
  ASSERT_TRUE(established);
  EXPECT_EQ(established->peer.to_base58(), started["peer_id"]);
  // An event without an id, which js emits when a connection opens.
  const auto seen = js.wait_event("connection");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["peer_id"], ours.swarm->local_peer_id().to_base58());

  std::size_t same = 0;
  boost::system::error_code error;
  // Runs the coroutine to completion on the runtime before the results are read.
  runtime.block_on(echo_from_us(*ours.swarm, established->peer, kFourMiB, same, error));
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(same, kFourMiB);
}

TEST(JsInterop, ADialToJsUnderAWrongPeerIdIsRefused) {
  platform::Runtime runtime(2);
  TestNode ours(runtime.executor());
  JsPeer js(jspeer_directory());
  const auto started = js.call({{"cmd", "start"}, {"listen", "/ip4/127.0.0.1/tcp/0"}});
  ASSERT_EQ(started["event"], "started") << started.dump();
  const PeerId stranger = Keypair::generate().peer_id();
  // js's real address with its peer id swapped for a freshly generated one, so the handshake
  // authenticates an id other than the one dialed.
  const Multiaddr js_address = parse(started["addrs"][0]).without_peer_id().with_peer_id(stranger);
  ASSERT_TRUE(ours.swarm->dial(js_address));
  const auto failed = ours.log.wait_for<OutgoingConnectionError>();
  ASSERT_TRUE(failed);
  // The error must name both the id js authenticated as and the id we expected.
  EXPECT_NE(failed->error.find("authenticated as " + started["peer_id"].get<std::string>() +
                               ", expected " + stranger.to_base58()),
            std::string::npos)
      << failed->error;
  // Within 200ms no connection may appear, and js must not hold one either.
  EXPECT_FALSE(ours.log.wait_for<ConnectionEstablished>({}, std::chrono::milliseconds(200)));
  const auto connections = js.call({{"cmd", "connections"}});
  EXPECT_TRUE(connections["peers"].empty()) << connections.dump();
}

TEST(JsInterop, JsDerivesOurPeerIdFromOurKeyFile) {
  char pattern[] = "/tmp/jsinterop-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's path.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/p2p.key";
  const auto identity = load_or_create_identity(path);
  ASSERT_TRUE(identity);
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  // The key bytes are already in memory, so the directory can go before js is asked.
  std::filesystem::remove_all(pattern);
  JsPeer js(jspeer_directory());
  // js gets the raw key file in hex and must derive the same peer id that our loader derived from
  // it.
  const auto derived = js.call({{"cmd", "peer_id_of_key"}, {"key", testing::to_hex(bytes)}});
  EXPECT_EQ(derived["peer_id"], identity->peer_id().to_base58()) << derived.dump();
}

}  // namespace
}  // namespace networking::libp2p

// gtest parses its flags first. When the js peer cannot run, the reason is printed and the process
// exits before any test starts.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const auto why = networking::libp2p::testing::JsPeer::unavailable(
          networking::libp2p::testing::jspeer_directory())) {
    std::printf("skipped: %s\n", why->c_str());
    return 77;
  }
  return RUN_ALL_TESTS();
}
