// The DHT member between swarms on loopback: routing tables fill, records put by one node are
// got by another, a missing key ends not found.
#include "networking/libp2p/kad/kademlia.hpp"

#include <gtest/gtest.h>

#include "../swarm_harness.hpp"

namespace networking::libp2p::kad {
namespace {

using namespace std::chrono_literals;
using libp2p::testing::BasicEventLog;
using libp2p::testing::run_on;
using libp2p::testing::TestNode;
using KadLog = BasicEventLog<KademliaEvent>;
using Bytes = std::vector<std::uint8_t>;

// The name each node's Kademlia is configured with; meet() announces the same name for the other
// peer, so both sides agree on the DHT protocol.
constexpr std::string_view kDhtProtocol = "/test-dht/1.0.0";

// Cuts the query timeout to 5 s and each request's timeout to 2 s, so a stuck lookup fails the
// test within seconds.
KademliaConfig quick_config() {
  KademliaConfig config;
  config.protocol = std::string(kDhtProtocol);
  config.query.timeout = 5s;
  config.request_timeout = 2s;
  return config;
}

// Members are built in declaration order: log before kad, which takes its handler, and kad before
// node, which takes kad's address. Reordering them would hand out references to objects not yet
// constructed.
struct DhtNode {
  explicit DhtNode(const boost::asio::any_io_executor& executor)
      : kad(quick_config(), log.handler()), node(executor, {}, Keypair::generate(), {&kad}) {
    // Port 0 lets the system pick a free port; the returned address carries the real one, which
    // meet() hands to the other node.
    address = node.listen("/ip4/127.0.0.1/tcp/0");
  }
  const PeerId& id() const { return node.swarm->local_peer_id(); }
  // Tells this node where `other` is, as identify would, and connects.
  void meet(DhtNode& other) {
    // The peer store and the DHT are touched on the swarm's executor; run_on runs the lambda there
    // and returns its result, so the peer is known once meet returns.
    run_on(node.swarm->executor(), [&] {
      const std::vector<std::string> protocols{std::string(kDhtProtocol)};
      const std::vector<Multiaddr> addresses{other.address.without_peer_id()};
      // Only the bare transport address is stored under the peer's id, and the same address is
      // passed to the DHT.
      node.swarm->peer_store().add_address(other.id(), addresses[0]);
      kad.on_peer_identified(other.id(), protocols, addresses);
    });
  }
  KadLog log;
  Kademlia kad;
  TestNode node;
  Multiaddr address;
};

TEST(Kademlia, ARecordPutByOneNodeIsGotByAnotherAcrossTheTable) {
  platform::Runtime runtime(2);
  DhtNode a(runtime.executor()), b(runtime.executor()), c(runtime.executor());
  // a knows b, b knows both, c knows b: a and c meet only through the DHT.
  a.meet(b);
  b.meet(a);
  b.meet(c);
  c.meet(b);
  // Waiting until a's table holds b keeps the put from starting on an empty table.
  EXPECT_TRUE(a.log.wait_for<RoutingUpdated>([&](const RoutingUpdated& e) { return e.peer == b.id(); }));

  const Bytes key{'/', 't', 'e', 's', 't', '/', 'k'};
  const QueryId put = run_on(a.node.swarm->executor(), [&] { return a.kad.put_record(key, Bytes{1, 2, 3}); });
  const auto stored = a.log.wait_for<PutRecordResult>([&](const PutRecordResult& e) { return e.id == put; });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->outcome, PutRecordResult::Outcome::ok) << debug_string(*stored);
  // At least one peer, not necessarily every one, must have accepted the record.
  EXPECT_GE(stored->stored, 1u);

  const QueryId get = run_on(c.node.swarm->executor(), [&] { return c.kad.get_record(key); });
  const auto got = c.log.wait_for<GetRecordResult>([&](const GetRecordResult& e) { return e.id == get; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, GetRecordResult::Outcome::found);
  EXPECT_EQ(got->value, (Bytes{1, 2, 3}));

  // A key that was never put must end as not_found, not as some other outcome.
  const QueryId missing = run_on(c.node.swarm->executor(), [&] { return c.kad.get_record(Bytes{'/', 'n', 'o'}); });
  const auto none = c.log.wait_for<GetRecordResult>([&](const GetRecordResult& e) { return e.id == missing; });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->outcome, GetRecordResult::Outcome::not_found);

  // The lookup of a's own id from c finds a, which c never met directly.
  const QueryId closest = run_on(c.node.swarm->executor(), [&] {
    // The lookup target is the raw bytes of a's peer id.
    return c.kad.get_closest_peers(Bytes(a.id().bytes().begin(), a.id().bytes().end()));
  });
  const auto peers = c.log.wait_for<GetClosestPeersResult>([&](const GetClosestPeersResult& e) { return e.id == closest; });
  ASSERT_TRUE(peers);
  EXPECT_NE(std::find(peers->peers.begin(), peers->peers.end(), a.id()), peers->peers.end());
}

TEST(Kademlia, BootstrapLooksUpOurOwnIdAndFillsTheTable) {
  platform::Runtime runtime(2);
  DhtNode a(runtime.executor()), b(runtime.executor()), c(runtime.executor());
  b.meet(a);
  b.meet(c);
  a.meet(b);
  c.meet(b);
  const QueryId id = run_on(a.node.swarm->executor(), [&] { return a.kad.bootstrap(); });
  // A bootstrap reports several results; only the one with remaining == 0 is the last, so stopping
  // at an earlier one would check the table too soon.
  const auto last = a.log.wait_for<BootstrapResult>([&](const BootstrapResult& e) { return e.id == id && e.remaining == 0; });
  ASSERT_TRUE(last);
  // a met only b, so finding c in a's table shows that the bootstrap lookup learned of c through
  // b.
  const bool knows_c = run_on(a.node.swarm->executor(), [&] { return a.kad.routing_table().find(c.id()) != nullptr; });
  EXPECT_TRUE(knows_c);
}

}  // namespace
}  // namespace networking::libp2p::kad
