/*
 * Drives a Router by hand through the harness's Rig, with fixed peer keys and times passed in, so
 * nothing depends on a network or a clock. Each case builds a Rig, has some peers subscribe
 * through handle_rpc, usually joins the topic, then feeds RPCs or heartbeats at chosen TimePoints.
 * It then reads back the returned Output: the frames sent, the events delivered, the dials asked
 * for and the refusals. Cases cover mesh upkeep and backoff, explicit peers, fanout and
 * publishing, forwarding, IHAVE/IWANT gossip, the seen cache and the checks on Config.
 */
#include "networking/libp2p/gossipsub/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "router_harness.hpp"

namespace networking::libp2p::gossipsub {
namespace {

using namespace testing;

const std::string kRouterTopic = "validator-network/1.0.0";

// Small meshes keep the cases readable: D 6, D_lo 4, D_hi 8, D_out 2, D_lazy 3.
Config small() {
  Config c;
  c.mesh_n = 6;
  c.mesh_n_low = 4;
  c.mesh_n_high = 8;
  c.mesh_outbound_min = 2;
  c.gossip_lazy = 3;
  return c;
}

// Gives the rig index of each key in a peer-keyed map. A peer unknown to the rig comes out as
// keys.size(), one past the last index, so it cannot pass as a known peer.
template <class Map>
std::set<std::size_t> keys(const Rig& rig, const Map& map) {
  std::set<std::size_t> out;
  for (const auto& [peer, value] : map) out.insert(rig.index(peer));
  return out;
}

bool disjoint(const std::set<std::size_t>& a, const std::set<std::size_t>& b) {
  return std::none_of(a.begin(), a.end(), [&](std::size_t x) { return b.contains(x); });
}

// ---- mesh maintenance ----------------------------------------------------------------------

TEST(GossipsubMesh, JoiningGraftsUpToDPeersOfTheTopic) {
  // All ten peers subscribe before we join, so the join has ten candidates and stops at D, which
  // is 6.
  Rig rig(small(), 10);
  rig.subscribe_peers(kRouterTopic, 0, 10, at(0));
  const Output out = rig.subscribe(kRouterTopic, at(0));
  EXPECT_EQ(rig.mesh(kRouterTopic).size(), 6u);
  // The GRAFTs sent match the mesh exactly: each mesh peer was grafted, and no other peer was.
  EXPECT_EQ(rig.indices(grafted(out, kRouterTopic)), rig.mesh(kRouterTopic));
  // Every peer hears of the subscription, mesh or not.
  std::set<std::size_t> told;
  for (const auto& s : sent(out)) {
    for (const auto& sub : s.rpc.subscriptions()) {
      if (sub.subscribe() && sub.topicid() == kRouterTopic) told.insert(rig.index(s.to));
    }
  }
  EXPECT_EQ(told.size(), 10u);
}

TEST(GossipsubMesh, HeartbeatGraftsBelowTheLowWatermarkBackUpToD) {
  // Twelve subscribers give six spare peers outside the first mesh of six.
  Rig rig(small(), 12);
  rig.subscribe_peers(kRouterTopic, 0, 12, at(0));
  rig.subscribe(kRouterTopic, at(0));
  const std::set<std::size_t> before = rig.mesh(kRouterTopic);
  // Four of the mesh leave the topic: two remain, below D_lo.
  std::set<std::size_t> left;
  // An unsubscribing mesh peer leaves the mesh at once: 6 - 4 = 2 remain, below D_lo 4.
  for (const std::size_t i : before) {
    if (left.size() == 4) break;
    rig.from(i, subscription(kRouterTopic, false), at(1));
    left.insert(i);
  }
  ASSERT_EQ(rig.mesh(kRouterTopic).size(), 2u);
  const Output out = rig.heartbeat(at(1));
  const auto newcomers = rig.indices(grafted(out, kRouterTopic));
  // The heartbeat grafts D - 2 = 4 peers. None of them was in the old mesh, because the four that
  // left are no longer subscribed and the other two are still in it.
  EXPECT_EQ(newcomers.size(), 4u);
  EXPECT_TRUE(disjoint(newcomers, before));
  EXPECT_EQ(rig.mesh(kRouterTopic).size(), 6u);
  // At D_lo or above, a heartbeat grafts nobody.
  EXPECT_TRUE(grafted(rig.heartbeat(at(2)), kRouterTopic).empty());
}

// Peers 0-11 subscribe and GRAFT us: the mesh takes inbound peers up to D_hi, and outbound
// ones beyond it, so the outbound peers make it oversized; the heartbeat prunes it to D.
TEST(GossipsubMesh, HeartbeatPrunesAboveTheHighWatermarkToDKeepingOutboundPeers) {
  struct Case {
    std::set<std::size_t> outbound;
    std::set<std::size_t> turned_away;  // inbound peers that found the mesh full
    std::size_t outbound_kept_at_least;
  };
  // In the first case, outbound peers 9-11 plus inbound peers 0-7 give 8 + 3 = 11 in the mesh, and
  // inbound peer 8 is turned away. Fewer outbound peers turn away more inbound ones. Each case
  // runs 30 seeds, because the seed reaches the router through RouterOptions and the peers it
  // keeps may differ with the seed.
  const Case cases[] = {{{9, 10, 11}, {8}, 2}, {{10, 11}, {8, 9}, 2}, {{11}, {8, 9, 10}, 1}};
  for (const auto& c : cases) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
      Rig rig(small(), 12, c.outbound, seed);
      // We join before any peer subscribes, so the join grafts nobody and the mesh fills only
      // through the peers' GRAFTs.
      rig.subscribe(kRouterTopic, at(0));
      rig.subscribe_peers(kRouterTopic, 0, 12, at(0));
      std::set<std::size_t> turned_away;
      for (std::size_t i = 0; i < 12; ++i) {
        // A GRAFT answered with a PRUNE is the sign that the mesh refused that peer.
        for (const std::size_t p : keys(rig, pruned(rig.from(i, graft(kRouterTopic), at(0)), kRouterTopic))) turned_away.insert(p);
      }
      EXPECT_EQ(turned_away, c.turned_away);
      const std::size_t before = rig.mesh(kRouterTopic).size();
      ASSERT_EQ(before, 8 + c.outbound.size());

      const Output out = rig.heartbeat(at(1));
      const auto mesh = rig.mesh(kRouterTopic);
      EXPECT_EQ(mesh.size(), 6u);
      const auto prunes = pruned(out, kRouterTopic);
      // With 11 in the mesh, 11 - 6 = 5 peers are pruned.
      EXPECT_EQ(prunes.size(), before - 6);
      for (const auto& [peer, backoff] : prunes) {
        // Each PRUNE sent at 1 s asks for 60 s, so the peer is still in backoff at 59 s.
        EXPECT_EQ(backoff, 60u);
        EXPECT_TRUE(rig.router.in_backoff(kRouterTopic, peer, at(59)));
        EXPECT_FALSE(mesh.contains(rig.index(peer)));
      }
      const auto kept = std::count_if(mesh.begin(), mesh.end(), [&](std::size_t i) { return c.outbound.contains(i); });
      // At least D_out 2 outbound peers are kept when that many exist; when only one exists, that
      // one is kept.
      EXPECT_GE(static_cast<std::size_t>(kept), c.outbound_kept_at_least) << "seed " << seed;
    }
  }
}

TEST(GossipsubMesh, HeartbeatFillsTheOutboundQuotaOfAFullEnoughMesh) {
  // Peers 8 and 9 are outbound and subscribe only after we join, so the first mesh of six is all
  // inbound.
  Rig rig(small(), 10, {8, 9});
  rig.subscribe_peers(kRouterTopic, 0, 8, at(0));
  rig.subscribe(kRouterTopic, at(0));
  rig.subscribe_peers(kRouterTopic, 8, 10, at(0));
  ASSERT_EQ(rig.mesh(kRouterTopic).size(), 6u);
  const Output out = rig.heartbeat(at(1));
  // The mesh holds 6, which is not below D_lo, but it has no outbound peer against D_out 2. The
  // heartbeat therefore grafts both outbound peers, and the mesh reaches 8, still within D_hi.
  EXPECT_EQ(rig.indices(grafted(out, kRouterTopic)), (std::set<std::size_t>{8, 9}));
  EXPECT_EQ(rig.mesh(kRouterTopic).size(), 8u);
}

// Peers 0-2 are our whole mesh; peer 0 prunes us at 0 s. What it may do, and what we do, later.
TEST(GossipsubMesh, BackoffAfterAPruneWithSlackForOurOwnGrafts) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> backoff;  // in the PRUNE
    bool by_graft;                         // peer 0 GRAFTs at `when`; otherwise we heartbeat
    double when;
    bool in_mesh;
  };
  // The peer's PRUNE asks for 10 s. Our own heartbeat still waits at 10.5 s and grafts at 11.5 s,
  // one heartbeat of slack later. The peer's GRAFT is judged by the bare 10 s: refused at 9.9 s,
  // taken at 10.5 s. Without a backoff in the PRUNE, the same split falls at 60.5 s and 61.5 s.
  const Case cases[] = {
      {"our graft waits out the backoff", 10, false, 10.5, false},
      {"and one heartbeat of slack", 10, false, 11.5, true},
      {"a GRAFT inside the backoff is refused", 10, true, 9.9, false},
      {"a GRAFT after it is taken, slack or not", 10, true, 10.5, true},
      {"no backoff in the PRUNE means the default 60 s", std::nullopt, false, 60.5, false},
      {"after which our graft goes out", std::nullopt, false, 61.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three subscribers are fewer than D, so all three, peer 0 among them, start in the mesh.
    Rig rig(small(), 3);
    rig.subscribe_peers(kRouterTopic, 0, 3, at(0));
    rig.subscribe(kRouterTopic, at(0));
    rig.from(0, prune(kRouterTopic, c.backoff), at(0));
    ASSERT_FALSE(rig.mesh(kRouterTopic).contains(0));
    Output out = c.by_graft ? rig.from(0, graft(kRouterTopic), at(c.when)) : rig.heartbeat(at(c.when));
    EXPECT_EQ(rig.mesh(kRouterTopic).contains(0), c.in_mesh);
    if (c.by_graft && !c.in_mesh) {
      // Refused with a PRUNE of our own, which tells the peer to wait the full backoff.
      EXPECT_EQ(pruned(out, kRouterTopic).at(rig.peer(0)), 60u);
    }
    if (!c.by_graft) {
      EXPECT_EQ(grafted(out, kRouterTopic).contains(rig.peer(0)), c.in_mesh);
    }
  }
}

TEST(GossipsubMesh, AGraftRefusedInsideTheBackoffExtendsIt) {
  Rig rig(small(), 3);
  rig.subscribe_peers(kRouterTopic, 0, 3, at(0));
  rig.subscribe(kRouterTopic, at(0));
  rig.from(0, prune(kRouterTopic, 10), at(0));
  // The GRAFT at 5 s falls inside the 10 s backoff, so it is refused with a PRUNE.
  EXPECT_FALSE(pruned(rig.from(0, graft(kRouterTopic), at(5)), kRouterTopic).empty());
  // Our PRUNE at 5 s asked for 60 s: the peer's own 10 s no longer ends it.
  EXPECT_TRUE(rig.router.in_backoff(kRouterTopic, rig.peer(0), at(64.9)));
  // 65.1 s is just past 5 + 60 s, so this GRAFT is taken, with no PRUNE in reply.
  EXPECT_TRUE(pruned(rig.from(0, graft(kRouterTopic), at(65.1)), kRouterTopic).empty());
  EXPECT_TRUE(rig.mesh(kRouterTopic).contains(0));
}

TEST(GossipsubMesh, UnsubscribingPrunesTheMeshWithTheUnsubscribeBackoff) {
  // Five subscribers, below D 6, so all five are in the mesh and all five must be pruned.
  Rig rig(small(), 5);
  rig.subscribe_peers(kRouterTopic, 0, 5, at(0));
  rig.subscribe(kRouterTopic, at(0));
  Output out;
  EXPECT_TRUE(rig.router.unsubscribe(kRouterTopic, at(1), out));
  const auto prunes = pruned(out, kRouterTopic);
  EXPECT_EQ(keys(rig, prunes).size(), 5u);
  // The unsubscribe backoff is 10 s here, unlike the 60 s the other PRUNEs in these tests carry.
  for (const auto& [peer, backoff] : prunes) EXPECT_EQ(backoff, 10u);
  EXPECT_FALSE(rig.router.is_subscribed(kRouterTopic));
  Output again;
  // A second unsubscribe has nothing to leave and returns false.
  EXPECT_FALSE(rig.router.unsubscribe(kRouterTopic, at(2), again));
  // A GRAFT for a topic we left is ignored, not answered.
  EXPECT_TRUE(rig.from(0, graft(kRouterTopic), at(3)).transmits.empty());
}

TEST(GossipsubMesh, AGraftForAnUnknownTopicIsIgnored) {
  Rig rig(small(), 1);
  EXPECT_TRUE(rig.from(0, graft("no-such-topic"), at(0)).transmits.empty());
}

// ---- explicit peers ------------------------------------------------------------------------

TEST(GossipsubExplicit, AnExplicitPeerLeavesTheMeshWithoutAPruneAndGetsEveryMessage) {
  Rig rig(small(), 8);
  rig.subscribe_peers(kRouterTopic, 0, 8, at(0));
  rig.subscribe(kRouterTopic, at(0));
  // The lowest index in the mesh, taken out of it by becoming explicit.
  const std::size_t chosen = *rig.mesh(kRouterTopic).begin();
  Output out;
  rig.router.add_explicit_peer(rig.peer(chosen), out);
  EXPECT_TRUE(out.transmits.empty());  // no PRUNE
  EXPECT_TRUE(out.dials.empty());      // connected already
  EXPECT_FALSE(rig.mesh(kRouterTopic).contains(chosen));
  EXPECT_EQ(rig.router.explicit_peers(), std::vector<PeerId>{rig.peer(chosen)});

  // A message from another mesh peer goes to the mesh and to the explicit peer.
  const std::size_t source = *rig.mesh(kRouterTopic).begin();
  const Keypair author = key(99);
  // The author key(99) belongs to no peer of the rig, so no recipient is skipped for being the
  // author; only the source is skipped.
  const Output forwarded = rig.from(source, publishing(signed_message(author, 1, kRouterTopic, "m")), at(1));
  const auto recipients = message_recipients(forwarded, "m");
  EXPECT_EQ(recipients.count(rig.peer(chosen)), 1u);
  for (const std::size_t i : rig.mesh(kRouterTopic)) {
    // Each mesh peer except the source gets exactly one copy.
    EXPECT_EQ(recipients.count(rig.peer(i)), i == source ? 0u : 1u);
  }

  // Heartbeats never graft it back, and its own GRAFT is answered with a PRUNE.
  for (int t = 2; t < 10; ++t) rig.heartbeat(at(t));
  EXPECT_FALSE(rig.mesh(kRouterTopic).contains(chosen));
  // The chosen peer is answered with a PRUNE and stays out of the mesh.
  const Output refused = rig.from(chosen, graft(kRouterTopic), at(10));
  EXPECT_TRUE(pruned(refused, kRouterTopic).contains(rig.peer(chosen)));
  EXPECT_FALSE(rig.mesh(kRouterTopic).contains(chosen));
}

TEST(GossipsubExplicit, AnExplicitPeerWithoutConnectionIsDialedAtOnceAndEvery300Heartbeats) {
  Rig rig(small(), 0);
  const PeerId absent = key(50).peer_id();
  Output out;
  rig.router.add_explicit_peer(absent, out);
  // The rig has no peers, so the absent peer has no connection and a dial is asked for at once.
  EXPECT_EQ(out.dials, std::vector<PeerId>{absent});
  Output again;
  rig.router.add_explicit_peer(absent, again);  // idempotent
  EXPECT_TRUE(again.dials.empty());
  std::vector<int> dialed_at;
  // One heartbeat per second for 600 s. Dials come out only at beats 300 and 600, so each new
  // attempt waits for 300 heartbeats.
  for (int beat = 1; beat <= 600; ++beat) {
    if (!rig.heartbeat(at(beat)).dials.empty()) dialed_at.push_back(beat);
  }
  EXPECT_EQ(dialed_at, (std::vector<int>{300, 600}));
}

// ---- fanout and publishing -----------------------------------------------------------------

TEST(GossipsubFanout, FanoutServesPublicationsAndExpiresAfterItsTtl) {
  Config config = small();
  // With flood publishing off, a publish on a topic we have not joined goes to fanout peers only.
  config.flood_publish = false;
  Rig rig(config, 10);
  rig.subscribe_peers(kRouterTopic, 0, 10, at(0));
  Output first;
  // We never joined, so the router picks D = 6 of the ten subscribers as the fanout and sends to
  // exactly those.
  ASSERT_TRUE(rig.router.publish(kRouterTopic, platform::byte_view("one"), at(0), first));
  const auto fanout = rig.indices(rig.router.fanout_peers(kRouterTopic));
  EXPECT_EQ(fanout.size(), 6u);
  EXPECT_EQ(rig.indices(message_recipients(first, "one")), fanout);

  rig.heartbeat(at(30));
  Output second;
  ASSERT_TRUE(rig.router.publish(kRouterTopic, platform::byte_view("two"), at(40), second));
  // The publish at 40 s reuses the fanout made at 0 s and also restarts its TTL.
  EXPECT_EQ(rig.indices(message_recipients(second, "two")), fanout);  // the same peers
  // At 99.9 s, only 59.9 s have passed since the publish at 40 s, so the fanout stays.
  rig.heartbeat(at(99.9));
  EXPECT_EQ(rig.router.fanout_peers(kRouterTopic).size(), 6u);
  rig.heartbeat(at(100));  // 60 s after the last publication
  EXPECT_TRUE(rig.router.fanout_peers(kRouterTopic).empty());
}

TEST(GossipsubFanout, JoiningATopicStartsItsMeshFromTheFanout) {
  Config config = small();
  config.flood_publish = false;
  Rig rig(config, 10);
  rig.subscribe_peers(kRouterTopic, 0, 10, at(0));
  Output out;
  ASSERT_TRUE(rig.router.publish(kRouterTopic, platform::byte_view("x"), at(0), out));
  const auto fanout = rig.indices(rig.router.fanout_peers(kRouterTopic));
  // Joining takes the six fanout peers as the whole mesh and drops the fanout entry for the topic.
  rig.subscribe(kRouterTopic, at(1));
  EXPECT_EQ(rig.mesh(kRouterTopic), fanout);
  EXPECT_TRUE(rig.router.fanout_peers(kRouterTopic).empty());
}

TEST(GossipsubPublish, FloodPublishingReachesEveryPeerOfTheTopicNotOnlyTheMesh) {
  for (const bool flood : {true, false}) {
    Config config = small();
    config.flood_publish = flood;
    // Twenty peers, of which only 0-14 subscribe, so the five non-subscribers must never get a
    // copy.
    Rig rig(config, 20);
    rig.subscribe_peers(kRouterTopic, 0, 15, at(0));
    rig.subscribe(kRouterTopic, at(0));
    Output out;
    ASSERT_TRUE(rig.router.publish(kRouterTopic, platform::byte_view("hello"), at(1), out));
    const auto recipients = message_recipients(out, "hello");
    // Flooding reaches all 15 subscribers; without it, only the mesh of D = 6 gets the message.
    EXPECT_EQ(recipients.size(), flood ? 15u : 6u) << "flood " << flood;
    if (!flood) {
      EXPECT_EQ(rig.indices(recipients), rig.mesh(kRouterTopic));
    }
    // One encoding, shared by every copy.
    for (const auto& t : out.transmits) EXPECT_EQ(t.frame, out.transmits.front().frame);
  }
}

TEST(GossipsubPublish, OurOwnMessagesAreRefusedWhenTheyComeBack) {
  Rig rig(small(), 4);
  rig.subscribe_peers(kRouterTopic, 0, 4, at(0));
  rig.subscribe(kRouterTopic, at(0));
  Output out;
  ASSERT_TRUE(rig.router.publish(kRouterTopic, platform::byte_view("ours"), at(1), out));
  // The first frame we sent carries our own message, and peer 0 sends it straight back.
  const RPC echoed = parse(out.transmits.front().frame);
  const Output back = rig.from(0, echoed, at(2));
  EXPECT_TRUE(back.events.empty());
  EXPECT_TRUE(back.transmits.empty());
  ASSERT_EQ(back.refused.size(), 1u);
  // The echoed message is refused as own_message: nothing is delivered or forwarded.
  EXPECT_EQ(back.refused[0].second, Refusal::own_message);
  // One we never sent but that names us (an earlier run's, say) is refused too.
  const Output earlier = rig.from(0, publishing(signed_message(key(200), 7, kRouterTopic, "old")), at(3));
  EXPECT_TRUE(earlier.events.empty());
  EXPECT_TRUE(earlier.transmits.empty());
}

TEST(GossipsubPublish, PublishAndSubscribeReportTheirOutcomes) {
  Rig rig(small(), 1);
  Output out;
  // Peer 0 is known but not yet subscribed, so there is nobody to send to.
  auto alone = rig.router.publish(kRouterTopic, platform::byte_view("x"), at(0), out);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(65536), "no peers to send to");
  rig.from(0, subscription(kRouterTopic), at(0));
  auto large = rig.router.publish(kRouterTopic, std::vector<std::uint8_t>(65536), at(0), out);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, PublishError::Kind::too_large);
  // The RPC wrapping the payload adds 65685 - 65536 = 149 bytes, which puts it over the limit.
  EXPECT_EQ(large.error().text(65536), "message too large: its RPC takes 65685 bytes, at most 65536 are sent");
  EXPECT_TRUE(out.transmits.empty());
  // With our 38-byte id, this topic and the signature, 65387 bytes of payload are the most
  // that fit.
  EXPECT_FALSE(rig.router.publish(kRouterTopic, std::vector<std::uint8_t>(65388), at(0), out));
  ASSERT_TRUE(rig.router.publish(kRouterTopic, std::vector<std::uint8_t>(65387), at(0), out));
  // 65387 + 149 = 65536, so an RPC exactly at the limit is still sent.
  EXPECT_EQ(parse(out.transmits.back().frame).ByteSizeLong(), 65536u);

  const auto joined = rig.router.subscribe(kRouterTopic, at(0), out);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined);
  // Joining a topic twice succeeds, but the value false reports that nothing changed.
  const auto again = rig.router.subscribe(kRouterTopic, at(0), out);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(rig.router.subscribe("", at(0), out).error(), "the topic is empty");
  // 1025 is one byte over the 1024-byte limit on topic length.
  EXPECT_EQ(rig.router.subscribe(std::string(1025, 't'), at(0), out).error(),
            "the topic is 1025 bytes long, at most 1024 are allowed");
}

TEST(GossipsubForward, AMessageGoesOnToTheMeshButNeverBackToItsSourceOrAuthor) {
  Rig rig(small(), 8);
  rig.subscribe_peers(kRouterTopic, 0, 8, at(0));
  rig.subscribe(kRouterTopic, at(0));
  const auto mesh = rig.mesh(kRouterTopic);
  const std::size_t source = *mesh.begin();
  // Source and author are two different mesh peers, so two peers must be left out of the
  // forwarding.
  const std::size_t author = *std::next(mesh.begin());
  const Output out = rig.from(source, publishing(signed_message(rig.keys[author], 1, kRouterTopic, "fwd")), at(1));
  ASSERT_EQ(delivered(out).size(), 1u);
  EXPECT_EQ(delivered(out)[0].author, rig.peer(author));
  EXPECT_EQ(delivered(out)[0].forwarder, rig.peer(source));
  // The message goes to the mesh without the source that sent it and without its author.
  std::set<std::size_t> expected = mesh;
  expected.erase(source);
  expected.erase(author);
  EXPECT_EQ(rig.indices(message_recipients(out, "fwd")), expected);
  // A message on a topic we do not have is neither delivered nor forwarded.
  const Output other = rig.from(source, publishing(signed_message(rig.keys[author], 2, "other", "x")), at(1));
  EXPECT_TRUE(other.events.empty());
  EXPECT_TRUE(other.transmits.empty());
}

// ---- gossip --------------------------------------------------------------------------------

// One message arrives from a mesh peer between each two heartbeats; every heartbeat announces
// the messages of the last three windows to peers outside the mesh, and IWANT serves the five
// windows kept (the one being filled and four before it).
TEST(GossipsubGossip, IhaveAnnouncesTheLastThreeWindowsAndIwantServesTheLastFive) {
  // Twelve subscribers give a mesh of six and six peers outside it to gossip to.
  Rig rig(small(), 12);
  rig.subscribe_peers(kRouterTopic, 0, 12, at(0));
  rig.subscribe(kRouterTopic, at(0));
  const auto mesh = rig.mesh(kRouterTopic);
  const std::size_t source = *mesh.begin();
  // The first peer outside the mesh. The fallback to 0 is never taken here, since six peers are
  // outside.
  const std::size_t outsider = [&] {
    for (std::size_t i = 0; i < 12; ++i) {
      if (!mesh.contains(i)) return i;
    }
    return std::size_t{0};
  }();
  std::vector<std::string> ids;
  for (int beat = 1; beat <= 7; ++beat) {
    const auto m = signed_message(key(99), static_cast<std::uint64_t>(beat), kRouterTopic, fmt::format("m{}", beat));
    // Each message arrives half a second before its heartbeat, so every window holds exactly one
    // message.
    rig.from(source, publishing(m), at(beat - 0.5));
    ids.push_back(message_id(m));
    const Output out = rig.heartbeat(at(beat));
    const auto told = ihaves(out);
    // max(D_lazy 3, 0.25 of the 6 outside the mesh) peers, none of the mesh.
    EXPECT_EQ(told.size(), 3u);
    // The last three ids, or fewer at beats 1 and 2, when fewer have arrived.
    const std::set<std::string> recent(ids.end() - std::min<std::ptrdiff_t>(3, static_cast<std::ptrdiff_t>(ids.size())), ids.end());
    for (const auto& [peer, announced] : told) {
      EXPECT_FALSE(mesh.contains(rig.index(peer)));
      EXPECT_EQ(announced, recent) << "heartbeat " << beat;
    }
  }
  // After 7 heartbeats the cache holds messages 4 to 7 and the (empty) window being filled.
  for (int n = 1; n <= 7; ++n) {
    // Messages 1-3 have aged out of the cache after seven heartbeats, so only messages 4-7 are
    // served, once each.
    const Output out = rig.from(outsider, iwant({ids[static_cast<std::size_t>(n - 1)]}), at(7.5));
    EXPECT_EQ(message_recipients(out, fmt::format("m{}", n)).size(), n >= 4 ? 1u : 0u) << "message " << n;
  }
}

TEST(GossipsubGossip, IwantServesOnePeerTheSameMessageAtMostThreeTimes) {
  Rig rig(small(), 4);
  rig.subscribe_peers(kRouterTopic, 0, 4, at(0));
  rig.subscribe(kRouterTopic, at(0));
  const auto m = signed_message(key(99), 1, kRouterTopic, "wanted");
  rig.from(0, publishing(m), at(0));
  std::vector<std::size_t> served;
  // Peer 1 asks for the same id five times and is served three times, then gets nothing.
  for (int i = 0; i < 5; ++i) served.push_back(message_recipients(rig.from(1, iwant({message_id(m)}), at(0.1)), "wanted").size());
  EXPECT_EQ(served, (std::vector<std::size_t>{1, 1, 1, 0, 0}));
  // The count is kept per peer, so peer 2 is still served.
  EXPECT_EQ(message_recipients(rig.from(2, iwant({message_id(m)}), at(0.1)), "wanted").size(), 1u);
}

std::vector<std::string> fake_ids(std::size_t first, std::size_t count) {
  std::vector<std::string> ids;
  // Ids the router has never seen, built from key(77) and seqnos first to first + count - 1.
  for (std::size_t n = first; n < first + count; ++n) ids.push_back(id_text(MessageId::of(key(77).peer_id(), seqno_bytes(n))));
  return ids;
}

TEST(GossipsubGossip, IhaveIsTakenFromOnePeerAtMostTenTimesAndFor5000IdsPerHeartbeat) {
  Rig rig(small(), 2);
  rig.subscribe_peers(kRouterTopic, 0, 2, at(0));
  rig.subscribe(kRouterTopic, at(0));
  std::size_t answered = 0;
  for (std::size_t n = 0; n < 11; ++n) {
    // Eleven IHAVEs from one peer within one heartbeat, each with a new id: only the first ten
    // bring an IWANT.
    answered += iwants(rig.from(0, ihave(kRouterTopic, fake_ids(n, 1)), at(0.1)), rig.peer(0)).size();
  }
  EXPECT_EQ(answered, 10u);
  // 6000 new ids: 5000 are asked for, in RPCs within the transmit limit.
  rig.heartbeat(at(1));
  // One IHAVE carrying 6000 new ids, after a heartbeat has cleared the count of IHAVEs.
  const Output big = rig.from(0, ihave(kRouterTopic, fake_ids(100, 6000)), at(1.1));
  const auto asked = iwants(big, rig.peer(0));
  EXPECT_EQ(asked.size(), 5000u);
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), 5000u);
  // 65536 is 2^16, whose varint length prefix takes 3 bytes, so every frame stays within the limit
  // plus its prefix.
  for (const auto& t : big.transmits) EXPECT_LE(t.frame->size(), 65536u + 3);
  // The 5000 ids of this heartbeat are used up, so even new ids are not asked for.
  EXPECT_TRUE(iwants(rig.from(0, ihave(kRouterTopic, fake_ids(9000, 5)), at(1.2)), rig.peer(0)).empty());
  // What one peer was asked for is not asked of another in the same heartbeat.
  const std::vector<std::string> some(asked.begin(), asked.begin() + 5);
  EXPECT_TRUE(iwants(rig.from(1, ihave(kRouterTopic, some), at(1.3)), rig.peer(1)).empty());
  // The next heartbeat opens both budgets again.
  rig.heartbeat(at(2));
  // After the heartbeat, the same five ids are asked for again.
  EXPECT_EQ(iwants(rig.from(0, ihave(kRouterTopic, fake_ids(9000, 5)), at(2.1)), rig.peer(0)).size(), 5u);
}

TEST(GossipsubGossip, IhaveOfSeenOrForeignIdsAsksForNothing) {
  Rig rig(small(), 2);
  rig.subscribe_peers(kRouterTopic, 0, 2, at(0));
  rig.subscribe(kRouterTopic, at(0));
  const auto m = signed_message(key(99), 1, kRouterTopic, "seen");
  rig.from(0, publishing(m), at(0));
  // The id was already seen from peer 0, so nothing is asked for.
  EXPECT_TRUE(iwants(rig.from(1, ihave(kRouterTopic, {message_id(m)}), at(0.1)), rig.peer(1)).empty());
  // IHAVE for a topic we have not joined is ignored.
  EXPECT_TRUE(iwants(rig.from(1, ihave("other", fake_ids(1, 1)), at(0.1)), rig.peer(1)).empty());
}

// ---- the seen cache ------------------------------------------------------------------------

TEST(GossipsubSeen, ADuplicateIsDroppedUntilTheSeenCacheForgetsIt) {
  Rig rig(small(), 2);
  rig.subscribe_peers(kRouterTopic, 0, 2, at(0));
  rig.subscribe(kRouterTopic, at(0));
  const auto m = signed_message(key(99), 1, kRouterTopic, "again");
  EXPECT_EQ(delivered(rig.from(0, publishing(m), at(0))).size(), 1u);
  // The same message from another peer at 59.9 s is a duplicate and is not delivered again.
  EXPECT_EQ(delivered(rig.from(1, publishing(m), at(59.9))).size(), 0u);
  EXPECT_EQ(rig.router.seen_size(), 1u);
  // By the heartbeat at 70 s the seen entry from 0 s has been dropped.
  for (int t = 1; t <= 70; ++t) rig.heartbeat(at(t));
  EXPECT_EQ(rig.router.seen_size(), 0u);
  // Once forgotten, the same message is delivered again as new.
  EXPECT_EQ(delivered(rig.from(1, publishing(m), at(70.5))).size(), 1u);
}

// ---- settings ------------------------------------------------------------------------------

TEST(GossipsubConfig, RefusesInconsistentSettingsWithOurTexts) {
  struct Case {
    void (*change)(Config&);
    const char* text;
  };
  // Each case breaks one default and expects the text naming the values at fault. For example,
  // D_out 4 doubled is 8, which is above D 6.
  const Case cases[] = {
      {[](Config& c) { c.mesh_outbound_min = 6; c.mesh_n_low = 5; }, "mesh_outbound_min (D_out 6) is above mesh_n_low (D_lo 5)"},
      {[](Config& c) { c.mesh_n_low = 7; }, "mesh_n_low (D_lo 7) is above mesh_n (D 6)"},
      {[](Config& c) { c.mesh_n_high = 5; }, "mesh_n (D 6) is above mesh_n_high (D_hi 5)"},
      {[](Config& c) { c.mesh_outbound_min = 4; }, "twice mesh_outbound_min (D_out 4) is above mesh_n (D 6)"},
      {[](Config& c) { c.retain_scores = 7; }, "retain_scores (D_score 7) is above mesh_n (D 6)"},
      {[](Config& c) { c.gossip_factor = 1.5; }, "gossip_factor 1.5 is not between 0 and 1"},
      {[](Config& c) { c.heartbeat_interval = {}; }, "heartbeat_interval must be positive"},
      {[](Config& c) { c.history_gossip = 6; }, "history_gossip 6 is above history_length 5"},
      {[](Config& c) { c.history_length = 0; c.history_gossip = 0; }, "history_length must be at least 1"},
      {[](Config& c) { c.max_transmit_size = 100; }, "max_transmit_size 100 is below 1024 bytes"},
      {[](Config& c) { c.unsubscribe_backoff = {}; }, "unsubscribe_backoff must be positive"},
      {[](Config& c) { c.check_explicit_peers_ticks = 0; }, "check_explicit_peers_ticks must be at least 1"},
      {[](Config& c) { c.peer_exchange = true; }, "peer exchange is not supported"},
      {[](Config& c) { c.validate_messages = true; }, "waiting for an application verdict is not supported"},
      {[](Config& c) { c.allow_self_origin = true; }, "taking back our own messages is not supported"},
  };
  for (const auto& c : cases) {
    Config config;
    c.change(config);
    // value_or("accepted") makes a Config that was wrongly accepted show up as the text "accepted"
    // in the failure.
    EXPECT_EQ(validate(config).value_or("accepted"), c.text);
  }
  EXPECT_EQ(validate(Config{}), std::nullopt);
  Config overlay;  // the overlay's mesh
  overlay.mesh_n = 12;
  overlay.mesh_n_low = 8;
  overlay.mesh_n_high = 16;
  overlay.mesh_outbound_min = 4;
  // 2 × 4 = 8 is not above D 12, and 8 ≤ 12 ≤ 16, so this larger mesh passes every check.
  EXPECT_EQ(validate(overlay), std::nullopt);
}

}  // namespace
}  // namespace networking::libp2p::gossipsub
