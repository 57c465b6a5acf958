// The gossipsub member over real connections on loopback.
#include "networking/libp2p/gossipsub/gossipsub.hpp"

#include <gtest/gtest.h>

#include "../swarm_harness.hpp"
#include "networking/libp2p/varint.hpp"

namespace networking::libp2p::gossipsub {
namespace {

using libp2p::testing::BasicEventLog;
using libp2p::testing::run_on;
using libp2p::testing::TestNode;

using GossipLog = BasicEventLog<Event>;
const std::string kGossipTopic = "validator-network/1.0.0";

// Heartbeats start after 20 ms and repeat every 50 ms, so mesh upkeep driven by the heartbeat
// happens well inside the waits these tests make on the event log.
Config quick() {
  Config c;
  c.heartbeat_initial_delay = std::chrono::milliseconds(20);
  c.heartbeat_interval = std::chrono::milliseconds(50);
  return c;
}

// One peer: an event log, a gossipsub behaviour reporting into that log, and a TestNode whose
// swarm carries that behaviour, with both built on the same key. The members are built in
// declaration order, so log exists before gossipsub takes its handler, and gossipsub exists before
// node takes its address.
struct GossipNode {
  explicit GossipNode(const boost::asio::any_io_executor& executor, Config config = quick(),
                      Keypair key = Keypair::generate())
      : gossipsub(config, key, log.handler()), node(executor, {}, key, {&gossipsub}) {}

  const PeerId& id() const { return node.swarm->local_peer_id(); }
  template <class F>
  auto on_strand(F f) {
    // Every call on gossipsub in these tests goes through this, so it runs on the swarm's executor
    // and its result comes back to the test thread.
    return run_on(node.swarm->executor(), std::move(f));
  }
  bool subscribe(const std::string& topic) {
    return on_strand([&] {
      const auto r = gossipsub.subscribe(topic);
      // r is either an error or a bool, so this is true only when the call succeeded and its value
      // is true; a failed call gives false.
      return r && *r;
    });
  }
  boost::system::result<MessageId, PublishError> publish(const std::string& topic, const std::string& data) {
    return on_strand([&] { return gossipsub.publish(topic, platform::byte_view(data)); });
  }
  std::optional<MessageEvent> message(const std::string& data) {
    // Matches on the payload bytes alone, so the test finds its own message by its text; the
    // optional is empty when the wait gives up.
    const auto e = log.wait_for<MessageEvent>([&](const MessageEvent& m) {
      return std::string(m.data.begin(), m.data.end()) == data;
    });
    return e;
  }

  GossipLog log;
  Gossipsub gossipsub;
  TestNode node;
};

// Three nodes, each connected to the other two, all on the topic.
struct Triangle {
  // All three subscribe before any connection exists, so each node's subscription goes out as soon
  // as a connection opens. Listening on port 0 lets the system pick a free port. a dials b and c,
  // and b dials c, which gives three connections and a full triangle.
  explicit Triangle(platform::Runtime& runtime)
      : a(runtime.executor()), b(runtime.executor()), c(runtime.executor()) {
    for (GossipNode* n : {&a, &b, &c}) EXPECT_TRUE(n->subscribe(kGossipTopic));
    const Multiaddr b_at = b.node.listen("/ip4/127.0.0.1/tcp/0");
    const Multiaddr c_at = c.node.listen("/ip4/127.0.0.1/tcp/0");
    EXPECT_TRUE(a.node.swarm->dial(b_at));
    EXPECT_TRUE(a.node.swarm->dial(c_at));
    EXPECT_TRUE(b.node.swarm->dial(c_at));
    // Each hears of the others' subscriptions in their first RPC.
    for (GossipNode* n : {&a, &b, &c}) {
      // Two events are expected, one for each of the other nodes. Returning the count lets a
      // shortfall show as a number rather than as a timeout.
      EXPECT_EQ(n->log.wait_count<SubscribedEvent>(2, [](const SubscribedEvent& e) { return e.topic == kGossipTopic; }), 2u);
    }
  }
  GossipNode a, b, c;
};

TEST(Gossipsub, MessagesOfEachNodeReachTheOthersWithTheirAuthor) {
  platform::Runtime runtime(3);
  Triangle t(runtime);
  for (GossipNode* from : {&t.a, &t.b, &t.c}) {
    // The payload holds the publisher's id, so each receiver's wait picks out exactly this
    // publication among the three.
    const std::string data = "from " + from->id().to_base58();
    const auto id = from->publish(kGossipTopic, data);
    ASSERT_TRUE(id) << id.error().text(65536);
    for (GossipNode* to : {&t.a, &t.b, &t.c}) {
      if (to == from) continue;
      const auto got = to->message(data);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->author, from->id());
      EXPECT_EQ(got->id, *id);
      EXPECT_EQ(got->topic, kGossipTopic);
    }
  }
  // Nobody takes its own message back, and each message arrives once.
  for (GossipNode* n : {&t.a, &t.b, &t.c}) EXPECT_EQ(n->log.wait_count<MessageEvent>(3, {}, std::chrono::milliseconds(200)), 2u);
  // A mesh short of peers took each subscriber as it subscribed.
  for (GossipNode* n : {&t.a, &t.b, &t.c}) {
    // With only three nodes, each node's mesh and its subscriber list both hold exactly the other
    // two.
    EXPECT_EQ(n->on_strand([&] { return n->gossipsub.mesh_peers(kGossipTopic).size(); }), 2u);
    EXPECT_EQ(n->on_strand([&] { return n->gossipsub.subscribed_peers(kGossipTopic).size(); }), 2u);
  }
}

TEST(Gossipsub, PublishingWithNobodyToHearItFails) {
  platform::Runtime runtime(2);
  GossipNode lonely(runtime.executor());
  // This node has no connection at all, so no peer is subscribed to the topic and publish returns
  // an error instead of a message id.
  const auto r = lonely.publish(kGossipTopic, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(65536), "no peers to send to");
}

TEST(Gossipsub, AnExplicitPeerIsDialedAndGetsMessagesOutsideTheMesh) {
  platform::Runtime runtime(2);
  GossipNode a(runtime.executor()), b(runtime.executor());
  ASSERT_TRUE(a.subscribe(kGossipTopic));
  ASSERT_TRUE(b.subscribe(kGossipTopic));
  const Multiaddr b_at = b.node.listen("/ip4/127.0.0.1/tcp/0");
  const PeerId b_id = b.id();
  a.on_strand([&] {
    // Both steps run in one strand call, and the address goes in first, so a's swarm already knows
    // where b listens by the time the explicit peer is added.
    a.node.swarm->peer_store().add_address(b_id, b_at.without_peer_id());
    a.gossipsub.add_explicit_peer(b_id);
  });
  // The SubscribedEvent shows that a reached b and that b's subscription came over.
  ASSERT_TRUE(a.log.wait_for<SubscribedEvent>());
  EXPECT_EQ(a.on_strand([&] { return a.gossipsub.explicit_peers(); }), std::vector<PeerId>{b_id});
  ASSERT_TRUE(a.publish(kGossipTopic, "direct"));
  EXPECT_TRUE(b.message("direct"));
  // The message reached b although a's mesh is empty, so explicit peers are sent to outside the
  // mesh.
  EXPECT_TRUE(a.on_strand([&] { return a.gossipsub.mesh_peers(kGossipTopic); }).empty());
}

// A peer that writes one RPC frame larger than the limit on a gossipsub stream.
boost::asio::awaitable<void> oversized(Swarm& swarm, PeerId peer, boost::system::error_code& read_error) {
  boost::system::error_code error;
  std::vector<std::string> protocols{std::string(kProtocolV11)};
  Stream stream = co_await swarm.open_stream(peer, std::move(protocols), error);
  std::vector<std::uint8_t> frame;
  // The length prefix announces 65537 bytes, one more than the 65536 the router's error text gives
  // as its limit. Exactly that many filler bytes follow, so the frame is complete and wrong only
  // in its size.
  append_varint(frame, 65537);
  frame.resize(frame.size() + 65537, 0x0a);
  co_await stream.write(frame, error);
  std::vector<std::uint8_t> chunk;
  // Reads until an error or an empty chunk. read_error then records how the far side ended the
  // stream.
  do {
    co_await stream.read_chunk(chunk, read_error);
  } while (!read_error && !chunk.empty());
}

TEST(Gossipsub, AnRpcAboveTheLimitResetsItsStream) {
  platform::Runtime runtime(2);
  GossipNode a(runtime.executor());
  TestNode raw(runtime.executor());
  ASSERT_TRUE(raw.swarm->dial(a.node.listen("/ip4/127.0.0.1/tcp/0")));
  // Waits for the connection first, so open_stream in oversized runs over a connection that is
  // already up.
  ASSERT_TRUE(raw.log.wait_for<ConnectionEstablished>());
  boost::system::error_code read_error;
  runtime.block_on(oversized(*raw.swarm, a.id(), read_error));
  // A reset of this stream, not an end of the connection, is what the check at the end of the test
  // depends on.
  EXPECT_EQ(read_error, StreamErrc::reset);
  // The connection stays; only that stream went.
  const PeerId raw_id = raw.swarm->local_peer_id();
  // is_connected is asked on a's own executor, because it reads a's swarm.
  EXPECT_TRUE(a.on_strand([&] { return a.node.swarm->is_connected(raw_id); }));
}

}  // namespace
}  // namespace networking::libp2p::gossipsub
