/*
 * End-to-end tests of the swarm over loopback TCP. Pairs of TestNode instances listen, dial and
 * pass echo streams. Single nodes check what a raw socket sees on the wire, which dials and
 * listens are refused at once, and how time limits and debug strings read. Each test owns a
 * platform::Runtime whose executor drives the swarms. The test thread waits on each node's
 * EventLog instead of touching swarm state directly.
 */
#include "networking/libp2p/swarm.hpp"

#include <gtest/gtest.h>

#include "swarm_harness.hpp"
#include "test_bytes.hpp"

namespace networking::libp2p {
namespace {

using testing::EventLog;
using testing::echo_round_trip;
using testing::kEcho;
using testing::TestNode;

// Byte i is i*31 plus one for every 997 bytes passed, so the pattern does not simply repeat every
// 256 bytes, and a misplaced or duplicated chunk in the echo shows as a mismatch.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + i / 997);
  return out;
}

TEST(Swarm, DialsListensAndEchoesOverNoiseAndYamux) {
  platform::Runtime runtime(2);
  TestNode a(runtime.executor()), b(runtime.executor());
  // Port 0 lets the system pick a free port; listen() waits for the NewListenAddr and appends b's
  // peer id, so an empty result means listening failed.
  const Multiaddr address = b.listen("/ip4/127.0.0.1/tcp/0");
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(a.swarm->dial(address));
  const auto on_a = a.log.wait_for<ConnectionEstablished>();
  const auto on_b = b.log.wait_for<ConnectionEstablished>();
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(on_a->peer, b.swarm->local_peer_id());
  EXPECT_EQ(on_b->peer, a.swarm->local_peer_id());
  EXPECT_TRUE(on_a->endpoint.dialer);
  EXPECT_FALSE(on_b->endpoint.dialer);

  // 3 MiB plus 17 bytes is enough to need the concurrent write and read in echo_round_trip; the
  // odd 17 keeps the length off a power-of-two boundary.
  const auto data = pattern(3 * 1024 * 1024 + 17);
  boost::system::error_code error;
  std::vector<std::uint8_t> echoed;
  runtime.block_on(echo_round_trip(*a.swarm, b.swarm->local_peer_id(), data, echoed, error));
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
}


// Records a failure for text that does not parse but still returns an empty Multiaddr, so
// table-driven tests go on to the next case.
Multiaddr parse(const std::string& text) {
  std::string error;
  auto address = Multiaddr::parse(text, error);
  EXPECT_TRUE(address) << text << ": " << error;
  return address ? *address : Multiaddr();
}

TEST(Swarm, TheDialersFirstWriteIsTheHeaderTheNoiseProposalAndMessageOne) {
  platform::Runtime runtime(2);
  // io is never run: the acceptor and socket are used only with blocking calls on the test thread,
  // as a peer that answers nothing.
  boost::asio::io_context io;
  boost::system::error_code error;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  TestNode a(runtime.executor());
  ASSERT_TRUE(a.swarm->dial(Multiaddr::from_tcp_endpoint(acceptor.local_endpoint())));
  boost::asio::ip::tcp::socket socket(io);
  acceptor.accept(socket);
  std::vector<std::uint8_t> first(200);
  // The dialer's opening bytes must all arrive in this one read of up to 200 bytes, with no reply
  // sent.
  const std::size_t n = socket.read_some(boost::asio::buffer(first), error);
  ASSERT_FALSE(error);
  // Each multistream line carries its length first: 0x13 is 19, the length of
  // "/multistream/1.0.0\n", and 0x07 is 7 for "/noise\n".
  const std::string head = "\x13/multistream/1.0.0\n\x07/noise\n";
  // After the header and proposal come a two-byte big-endian length, 0x00 0x20 = 32, and the 32
  // bytes it announces, all in the same write.
  ASSERT_EQ(n, head.size() + 2 + 32);
  EXPECT_EQ(std::string(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_EQ(first[head.size()], 0x00);
  EXPECT_EQ(first[head.size() + 1], 0x20);
}

TEST(Swarm, ADialThatAuthenticatesAnotherPeerIsRefused) {
  platform::Runtime runtime(2);
  TestNode a(runtime.executor()), b(runtime.executor());
  const Multiaddr address = b.listen("/ip4/127.0.0.1/tcp/0");
  const PeerId other = Keypair::generate().peer_id();
  // b's real address with its peer id swapped for a fresh random one, so the peer that answers is
  // not the one asked for.
  const auto id = a.swarm->dial(address.without_peer_id().with_peer_id(other));
  ASSERT_TRUE(id);
  const auto failed = a.log.wait_for<OutgoingConnectionError>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->connection, *id);
  EXPECT_EQ(failed->peer, other);
  EXPECT_NE(failed->error.find("expected " + other.to_base58()), std::string::npos) << failed->error;
  // A short wait shows the refused connection does not surface later as established.
  EXPECT_FALSE(a.log.wait_for<ConnectionEstablished>({}, std::chrono::milliseconds(100)));
  EXPECT_FALSE(a.swarm->is_connected(b.swarm->local_peer_id()));
}

TEST(Swarm, DialsThatCannotStartFailAtOnce) {
  platform::Runtime runtime(1);
  TestNode a(runtime.executor());
  const struct {
    std::string address;
    DialError::Kind kind;
    const char* debug;
  } cases[] = {
      {"/dns4/example.com/tcp/4001", DialError::Kind::unsupported_address,
       "UnsupportedAddress(/dns4/example.com/tcp/4001)"},
      {"/ip4/127.0.0.1/udp/4001", DialError::Kind::unsupported_address,
       "UnsupportedAddress(/ip4/127.0.0.1/udp/4001)"},
      {"/p2p/12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5", DialError::Kind::unsupported_address,
       "UnsupportedAddress(/p2p/12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5)"},
      {"/ip4/127.0.0.1/tcp/1/p2p/" + a.swarm->local_peer_id().to_base58(), DialError::Kind::local_peer_id,
       ""},
  };
  for (const auto& c : cases) {
    const auto result = a.swarm->dial(parse(c.address));
    ASSERT_FALSE(result) << c.address;
    EXPECT_EQ(result.error().kind, c.kind) << c.address;
    // *c.debug is the first character, so only non-empty debug forms are compared; the local-peer
    // case has none.
    if (*c.debug) {
      EXPECT_EQ(result.error().debug(), c.debug);
    }
  }
}

TEST(Swarm, ASilentClientMeetsTheUpgradeLimitAndAnIdleConnectionCloses) {
  platform::Runtime runtime(2);
  // Only the dialer is quick to find a connection idle, so it is the one that closes it.
  SwarmConfig quick_idle, quick_upgrade;
  // a gets only the short idle limit and b only the short upgrade limit, so b drops the silent
  // socket and a drops the idle connection.
  quick_idle.connection.idle_timeout = std::chrono::milliseconds(150);
  quick_upgrade.connection.upgrade_timeout = std::chrono::milliseconds(150);
  TestNode a(runtime.executor(), quick_idle), b(runtime.executor(), quick_upgrade);
  const Multiaddr address = b.listen("/ip4/127.0.0.1/tcp/0");
  boost::asio::io_context io;
  // A plain TCP connection that never sends a byte, so b's upgrade cannot finish; the socket stays
  // open until the test ends.
  boost::asio::ip::tcp::socket silent(io);
  silent.connect(*address.tcp_endpoint());
  const auto refused = b.log.wait_for<IncomingConnectionError>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "upgrade did not finish within 150 ms");

  ASSERT_TRUE(a.swarm->dial(address));
  ASSERT_TRUE(a.log.wait_for<ConnectionEstablished>());
  // With no streams opened a's connection goes idle; num_established 0 means no other connection
  // to b remains.
  const auto closed = a.log.wait_for<ConnectionClosed>();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->cause, "idle for 150 ms");
  EXPECT_EQ(closed->num_established, 0u);
  const auto closed_on_b = b.log.wait_for<ConnectionClosed>();
  ASSERT_TRUE(closed_on_b);
  // b learns of the close from a's GoAway with code 0, not from its own timer.
  EXPECT_EQ(closed_on_b->cause, "the peer ended the session (GoAway 0)");
}

TEST(Swarm, OpensStreamsByPeerIdFromThePeerStoreAndFailsWithoutAddresses) {
  platform::Runtime runtime(2);
  TestNode a(runtime.executor()), b(runtime.executor());
  const Multiaddr address = b.listen("/ip4/127.0.0.1/tcp/0");
  const PeerId peer = b.swarm->local_peer_id();
  boost::system::error_code error;
  std::vector<std::uint8_t> echoed;
  const std::vector<std::uint8_t> data(1000, 42);
  // Unknown peer: no address to dial.
  runtime.block_on(echo_round_trip(*a.swarm, peer, data, echoed, error));
  // No connection and no stored address: open_stream fails before any stream exists and echoed
  // stays empty, which the later EXPECT_EQ(echoed, data) relies on.
  EXPECT_EQ(error, make_error_code(StreamErrc::no_connection));
  // Runs f on a's executor and blocks the test thread until it has run, since the peer store lives
  // with the swarm's own state.
  auto on_strand = [&](auto f) {
    boost::asio::co_spawn(a.swarm->executor(), [&]() -> boost::asio::awaitable<void> { f(); co_return; },
                          boost::asio::use_future).get();
  };
  on_strand([&] { a.swarm->peer_store().add_address(peer, address); });
  // open_stream now dials the stored address itself before opening the echo stream.
  runtime.block_on(echo_round_trip(*a.swarm, peer, data, echoed, error));
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(echoed, data);
  // A protocol the peer does not speak.
  const auto unsupported = [&]() -> boost::asio::awaitable<void> {
    std::vector<std::string> protocols{"/nothing/1.0.0"};
    Stream stream = co_await a.swarm->open_stream(peer, std::move(protocols), error);
    // The peer refuses the only protocol offered, so an empty Stream comes back with not_supported
    // in error.
    EXPECT_FALSE(stream);
  };
  runtime.block_on(unsupported());
  EXPECT_EQ(error, make_error_code(StreamErrc::not_supported));
}

TEST(Swarm, AnUnspecifiedListenerReportsAnAddressPerInterface) {
  platform::Runtime runtime(1);
  TestNode a(runtime.executor());
  // One listener bound on all interfaces with port 0, reported as one NewListenAddr per concrete
  // interface address.
  const auto id = a.swarm->listen(parse("/ip4/0.0.0.0/tcp/0"));
  ASSERT_TRUE(id) << id.error();
  const auto first = a.log.wait_for<NewListenAddr>();
  ASSERT_TRUE(first);
  // Every address carries the bound port and a real interface address.
  const auto port = first->address.tcp_endpoint()->port();
  EXPECT_NE(port, 0);
  for (const auto& event : a.log.events()) {
    if (const auto* e = std::get_if<NewListenAddr>(&event)) {
      EXPECT_FALSE(e->address.tcp_endpoint()->address().is_unspecified());
      EXPECT_EQ(e->address.tcp_endpoint()->port(), port);
    }
  }
  EXPECT_FALSE(a.swarm->listen(parse("/ip4/192.0.2.1/tcp/0")));  // no interface has it
  EXPECT_FALSE(a.swarm->listen(parse("/dns4/localhost/tcp/0")));
}

TEST(Swarm, EventsHaveDebugForms) {
  // The PeerId comes from a fixed encoded public key, so its base58 form is the same on every run.
  const PeerId peer = *PeerId::from_encoded_public_key(testing::from_hex(
      "080112208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c"));
  const std::string id = peer.to_base58();
  const Multiaddr address = parse("/ip4/127.0.0.1/tcp/4001");
  const struct {
    SwarmEvent event;
    std::string debug;
  } cases[] = {
      {ConnectionEstablished{peer, 3, {true, address, {}}, 1},
       "ConnectionEstablished { peer_id: " + id + ", connection_id: 3, endpoint: Dialer { address: /ip4/127.0.0.1/tcp/4001 }, num_established: 1 }"},
      {ConnectionClosed{peer, 3, {false, address, parse("/ip4/127.0.0.2/tcp/9000")}, 0, "idle for 600000 ms"},
       "ConnectionClosed { peer_id: " + id + ", connection_id: 3, endpoint: Listener { local_addr: /ip4/127.0.0.2/tcp/9000, send_back_addr: /ip4/127.0.0.1/tcp/4001 }, num_established: 0, cause: Some(\"idle for 600000 ms\") }"},
      {OutgoingConnectionError{4, std::nullopt, "connect: refused"},
       "OutgoingConnectionError { connection_id: 4, peer_id: None, error: \"connect: refused\" }"},
      {NewListenAddr{1, address}, "NewListenAddr { listener_id: 1, address: /ip4/127.0.0.1/tcp/4001 }"},
      {ExternalAddrConfirmed{address}, "ExternalAddrConfirmed { address: /ip4/127.0.0.1/tcp/4001 }"},
  };
  // The endpoint is {dialer, address, local}: a dialer prints only the address, a listener prints
  // the third field as local_addr and the second as send_back_addr; a missing peer prints None and
  // a cause prints Some(...).
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.event), c.debug);
}

}  // namespace
}  // namespace networking::libp2p
