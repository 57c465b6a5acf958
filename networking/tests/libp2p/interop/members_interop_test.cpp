// identify, ping and gossipsub against js-libp2p's own services.
#include <gtest/gtest.h>

#include <algorithm>

#include "js_peer.hpp"
#include "networking/libp2p/gossipsub/gossipsub.hpp"
#include "networking/libp2p/identify.hpp"
#include "networking/libp2p/ping.hpp"
#include "../swarm_harness.hpp"
#include "../test_bytes.hpp"

namespace networking::libp2p {
namespace {

using testing::BasicEventLog;
using testing::JsPeer;
using testing::jspeer_directory;
using testing::run_on;
using testing::TestNode;

// Given to our Identify. The test expects js to report the same version to us and to store it for
// us.
const std::string kProtocolVersion = "/brenvoskel/1.0.0";
const std::string kTopic = "validator-network/1.0.0";

Multiaddr parse(const std::string& text) {
  std::string error;
  auto address = Multiaddr::parse(text, error);
  EXPECT_TRUE(address) << text << ": " << error;
  return address ? *address : Multiaddr();
}

bool contains(const platform::Json& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The first heartbeat at 100ms and then one every 200ms let gossip state settle well within the
// tests' 10s waits.
gossipsub::Config quick_gossip() {
  gossipsub::Config c;
  c.heartbeat_initial_delay = std::chrono::milliseconds(100);
  c.heartbeat_interval = std::chrono::milliseconds(200);
  return c;
}

// Our side: identify, ping and gossipsub on one swarm, as the overlay composes them.
struct OurNode {
  // One key serves both gossipsub and the swarm, so messages we sign carry our peer id as author.
  explicit OurNode(const boost::asio::any_io_executor& executor, Keypair key = Keypair::generate())
      : identify(IdentifyConfig{kProtocolVersion}, identify_log.handler()),
        gossip(quick_gossip(), key, gossip_log.handler()),
        ping(PingConfig{}, ping_log.handler()),
        node(executor, {}, key, {&identify, &gossip, &ping}) {}

  const PeerId& id() const { return node.swarm->local_peer_id(); }

  BasicEventLog<IdentifyEvent> identify_log;
  BasicEventLog<gossipsub::Event> gossip_log;
  BasicEventLog<std::variant<PingEvent>> ping_log;
  Identify identify;
  gossipsub::Gossipsub gossip;
  Ping ping;
  TestNode node;
};

// A js node listening on loopback, dialed by ours.
struct Connected {
  // Unlike the DHT tests, js starts without a DHT; ours dials it right away.
  explicit Connected(platform::Runtime& runtime) : ours(runtime.executor()), js(jspeer_directory()) {
    our_address = ours.node.listen("/ip4/127.0.0.1/tcp/0");
    started = js.call({{"cmd", "start"}, {"listen", "/ip4/127.0.0.1/tcp/0"}});
    EXPECT_EQ(started["event"], "started") << started.dump();
    js_address = parse(started["addrs"][0]);
    // Dereferenced without a check, so js's first address must carry /p2p.
    js_id = *js_address.peer_id();
    EXPECT_TRUE(ours.node.swarm->dial(js_address));
  }

  OurNode ours;
  JsPeer js;
  platform::Json started;
  Multiaddr our_address, js_address;
  std::optional<PeerId> js_id;
};

TEST(JsMembers, IdentifyTellsEachSideTheOthersVersionsAddressesAndProtocols) {
  platform::Runtime runtime(2);
  Connected c(runtime);

  // What js told us.
  const auto received = c.ours.identify_log.wait_for<IdentifyReceived>(
      [&](const IdentifyReceived& e) { return e.peer == *c.js_id; });
  ASSERT_TRUE(received);
  const IdentifyInfo& theirs = received->info;
  EXPECT_EQ(theirs.protocol_version, kProtocolVersion);
  ASSERT_TRUE(theirs.public_key);
  EXPECT_EQ(theirs.public_key->peer_id(), *c.js_id);
  // js's listen address appears without its /p2p suffix.
  EXPECT_NE(std::find(theirs.listen_addresses.begin(), theirs.listen_addresses.end(), c.js_address.without_peer_id()),
            theirs.listen_addresses.end());
  for (const char* protocol : {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0", "/meshsub/1.1.0"}) {
    EXPECT_NE(std::find(theirs.protocols.begin(), theirs.protocols.end(), protocol), theirs.protocols.end())
        << protocol;
  }
  // The port is that of our outgoing connection as js saw it, so only the loopback prefix is
  // checked.
  ASSERT_TRUE(theirs.observed_address);
  EXPECT_EQ(theirs.observed_address->to_string().rfind("/ip4/127.0.0.1/tcp/", 0), 0u)
      << theirs.observed_address->to_string();
  // ... and what landed in our peer store.
  const auto stored = run_on(c.ours.node.swarm->executor(), [&] {
    // Identify must also have recorded js's protocols in the swarm's peer store; it is read on the
    // swarm's executor.
    return c.ours.node.swarm->peer_store().supports(*c.js_id, "/meshsub/1.1.0");
  });
  EXPECT_TRUE(stored);

  // What we told js: it answers peer_info once our listen address is in its store.
  const auto known = c.js.call({{"cmd", "wait_peer_addr"},
                                {"peer", c.ours.id().to_base58()},
                                {"addr", c.our_address.without_peer_id().to_string()}});
  EXPECT_EQ(known["found"], true) << known.dump();
  const auto info = c.js.call({{"cmd", "peer_info"}, {"peer", c.ours.id().to_base58()}});
  ASSERT_EQ(info["event"], "peer_info") << info.dump();
  EXPECT_EQ(info["protocol_version"], kProtocolVersion);
  EXPECT_EQ(info["agent_version"], default_agent_version());
  for (const char* protocol : {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0", "/meshsub/1.1.0",
                               "/meshsub/1.0.0"}) {
    EXPECT_TRUE(contains(info["protocols"], protocol)) << protocol << " in " << info.dump();
  }

  // A new listen address of ours reaches js by a push.
  const Multiaddr second = c.ours.node.listen("/ip4/127.0.0.1/tcp/0");
  const auto pushed = c.js.call({{"cmd", "wait_peer_addr"},
                                 {"peer", c.ours.id().to_base58()},
                                 {"addr", second.without_peer_id().to_string()}});
  EXPECT_EQ(pushed["found"], true) << pushed.dump();
  EXPECT_TRUE(c.ours.identify_log.wait_for<IdentifyPushed>([&](const IdentifyPushed& e) { return e.peer == *c.js_id; }));
}

TEST(JsMembers, PingMeasuresTheRoundTripBothWays) {
  platform::Runtime runtime(2);
  Connected c(runtime);
  // Ping runs on its own once connected; the first PingEvent for js is taken.
  const auto ours = c.ours.ping_log.wait_for<PingEvent>([&](const PingEvent& e) { return e.peer == *c.js_id; });
  ASSERT_TRUE(ours);
  EXPECT_TRUE(ours->ok()) << ours->failure;
  EXPECT_GT(ours->rtt.count(), 0);

  const auto theirs = c.js.call({{"cmd", "ping"}, {"addr", c.our_address.to_string()}});
  ASSERT_EQ(theirs["event"], "pinged") << theirs.dump();
  // Greater-or-equal allows a zero reading on loopback.
  EXPECT_GE(theirs["rtt"].get<double>(), 0.0);
}

TEST(JsMembers, GossipOfEachSideReachesTheOtherUnderTheSameMessageId) {
  platform::Runtime runtime(2);
  Connected c(runtime);
  // Both sides subscribe, then each waits to see the other's subscription before anything is
  // published.
  ASSERT_EQ(c.js.call({{"cmd", "subscribe"}, {"topic", kTopic}})["event"], "subscribed");
  ASSERT_TRUE(run_on(c.ours.node.swarm->executor(), [&] { return c.ours.gossip.subscribe(kTopic).has_value(); }));
  ASSERT_TRUE(c.ours.gossip_log.wait_for<gossipsub::SubscribedEvent>(
      [&](const gossipsub::SubscribedEvent& e) { return e.peer == *c.js_id && e.topic == kTopic; }));
  ASSERT_TRUE(c.js.wait_event("gossip_subscribed", std::chrono::seconds(10), [&](const platform::Json& e) {
    return e["peer_id"] == c.ours.id().to_base58() && e["topic"] == kTopic;
  }));

  // Ours to js: js computes the id we did.
  const std::string ours_data = "from ours";
  const auto published = run_on(c.ours.node.swarm->executor(), [&] {
    return c.ours.gossip.publish(kTopic, platform::byte_view(ours_data));
  });
  ASSERT_TRUE(published) << published.error().text(65536);
  const auto at_js = c.js.wait_event("gossip_message", std::chrono::seconds(10), [&](const platform::Json& e) {
    return e["data"] == testing::to_hex(platform::byte_view(ours_data));
  });
  ASSERT_TRUE(at_js);
  EXPECT_EQ((*at_js)["author"], c.ours.id().to_base58());
  EXPECT_EQ((*at_js)["topic"], kTopic);
  // The message id js computed must equal the one our publish returned, so both sides derive ids
  // the same way.
  EXPECT_EQ((*at_js)["msg_id"], testing::to_hex(published->bytes()));

  // js to ours: its signature passes our strict check.
  const std::string js_data = "from js";
  const auto sent = c.js.call({{"cmd", "publish"}, {"topic", kTopic}, {"data", testing::to_hex(platform::byte_view(js_data))}});
  ASSERT_EQ(sent["event"], "published") << sent.dump();
  const auto at_ours = c.ours.gossip_log.wait_for<gossipsub::MessageEvent>([&](const gossipsub::MessageEvent& e) {
    return std::string(e.data.begin(), e.data.end()) == js_data;
  });
  ASSERT_TRUE(at_ours);
  // js is a direct neighbour, so it is both author and forwarder.
  EXPECT_EQ(at_ours->author, *c.js_id);
  EXPECT_EQ(at_ours->forwarder, *c.js_id);
  EXPECT_EQ(at_ours->topic, kTopic);
}

}  // namespace
}  // namespace networking::libp2p
