// The DHT's own logic with time passed in: keyspace, routing table, store, lookups over a
// simulated network, the server's answers and the bootstrap schedule.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "networking/libp2p/kad/bootstrap.hpp"
#include "networking/libp2p/kad/key.hpp"
#include "networking/libp2p/kad/message.hpp"
#include "networking/libp2p/kad/query.hpp"
#include "networking/libp2p/kad/record_store.hpp"
#include "networking/libp2p/kad/routing_table.hpp"
#include "networking/libp2p/kad/server.hpp"

namespace networking::libp2p::kad {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The fixed start time every test passes in; deadlines and expiries below are checked as offsets
// from it.
const TimePoint kStart = TimePoint{} + 1000h;

// A peer id from a counter: a SHA-256 multihash of the counter's bytes.
PeerId peer_number(std::uint32_t n) {
  std::array<std::uint8_t, 34> bytes{0x12, 0x20};
  // Writes the counter little-endian into bytes 2 to 5 and leaves the other 28 zero, so ids differ
  // only there while their hashed keys still spread over the buckets.
  for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::string error;
  return *PeerId::from_bytes(bytes, error);
}

// The first peer number whose key falls in `bucket` of `table` (scanning from `from`).
std::uint32_t number_in_bucket(const RoutingTable& table, std::size_t bucket, std::uint32_t from = 1) {
  // Has no upper bound and returns only once some number lands in the bucket. For bucket 255,
  // where the top bit of the distance is set, about one number in two qualifies, so the scan ends
  // quickly.
  for (std::uint32_t n = from;; ++n) {
    if (bucket_index(distance(table.local_key(), key_of(peer_number(n)))) == bucket) return n;
  }
}

Multiaddr address(int port) {
  std::string error;
  return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port), error);
}

// The bucket is the position of the highest set bit of the distance, counting from the last byte.
// For example, byte 31 = 0x01 gives bit 0 and bucket 0, byte 30 = 0x01 gives bit 8, and byte 0 =
// 0x80 gives bit 255.
TEST(KadKey, BucketIndexAtTheEdgesOfEachDistance) {
  struct Case {
    std::size_t byte;
    std::uint8_t value;
    std::optional<std::size_t> bucket;
  };
  const Case cases[] = {
      {0, 0x00, std::nullopt},  // distance 0: ourselves
      {31, 0x01, 0},            // distance 1
      {31, 0x02, 1},
      {31, 0x03, 1},
      {31, 0xff, 7},
      {30, 0x01, 8},
      {0, 0x7f, 254},
      {0, 0x80, 255},  // the farthest half
      {0, 0xff, 255},
  };
  for (const auto& c : cases) {
    Distance d;
    d.bytes[c.byte] = c.value;
    EXPECT_EQ(bucket_index(d), c.bucket) << c.byte << "/" << int(c.value);
  }
  const Key a = key_of(peer_number(1)), b = key_of(peer_number(2));
  EXPECT_EQ(distance(a, b), distance(b, a));
  EXPECT_EQ(distance(a, a), Distance{});
  // The key of a peer is SHA-256 of its id's bytes, as every implementation hashes it.
  EXPECT_EQ(key_of(peer_number(1)), key_of_bytes(peer_number(1).bytes()));
}

TEST(KadRoutingTable, AFullBucketKeepsOnePendingEntryPromotedOnlyOverADisconnectedOne) {
  const PeerId local = peer_number(0);
  struct Case {
    const char* name;
    bool oldest_connected_at_deadline;
    bool promoted;
  };
  const Case cases[] = {{"oldest disconnected", false, true}, {"oldest still connected", true, false}};
  for (const auto& c : cases) {
    RoutingTable table(local, {4, 60s, 8});
    std::vector<PeerId> members;
    std::uint32_t n = 1;
    for (int i = 0; i < 4; ++i) {
      // Finds the next number in bucket 255 at or after n and moves n one past it, so the next
      // scan cannot return the same peer.
      n = number_in_bucket(table, 255, n) + 1;
      members.push_back(peer_number(n - 1));
      const auto a = address(1000 + i);
      EXPECT_EQ(table.update(members.back(), std::span(&a, 1), true, kStart).outcome, UpdateOutcome::inserted);
    }
    const PeerId newcomer = peer_number(number_in_bucket(table, 255, n));
    // The second bucket-255 number after the newcomer's, so `another` is distinct from it.
    const PeerId another = peer_number(number_in_bucket(table, 255, number_in_bucket(table, 255, n) + 1));
    const auto a = address(2000);
    // The bucket already holds four, so the fifth peer becomes the single pending entry. A sixth
    // is refused as full while that slot is taken.
    EXPECT_EQ(table.update(newcomer, std::span(&a, 1), true, kStart).outcome, UpdateOutcome::pending) << c.name;
    EXPECT_EQ(table.update(another, std::span(&a, 1), true, kStart).outcome, UpdateOutcome::full) << c.name;
    EXPECT_EQ(table.next_pending_deadline(), kStart + 60s);

    table.set_connected(members[0], false);
    // Reconnected, it becomes the most recently seen: members[1], connected, is then the oldest.
    if (c.oldest_connected_at_deadline) table.set_connected(members[0], true);
    // One second before the deadline nothing is resolved; the pending entry waits the whole 60 s.
    EXPECT_TRUE(table.apply_pending(kStart + 59s).empty()) << c.name;
    // At the deadline the pending peer is promoted only if the oldest member is disconnected,
    // evicting it. Otherwise the newcomer is dropped. Either way the size stays 4 and the pending
    // slot is cleared.
    const auto resolved = table.apply_pending(kStart + 60s);
    ASSERT_EQ(resolved.size(), 1u) << c.name;
    EXPECT_EQ(resolved[0].peer, newcomer);
    EXPECT_EQ(resolved[0].promoted, c.promoted) << c.name;
    EXPECT_EQ(table.find(newcomer) != nullptr, c.promoted) << c.name;
    EXPECT_EQ(table.find(members[0]) == nullptr, c.promoted) << c.name;
    if (c.promoted) {
      EXPECT_EQ(resolved[0].evicted, members[0]);
    }
    EXPECT_EQ(table.size(), 4u);
    EXPECT_FALSE(table.has_pending(255));
  }
}

TEST(KadRoutingTable, ClosestIsOrderedByDistanceAndLeavesOutOursAndTheAsker) {
  const PeerId local = peer_number(0);
  RoutingTable table(local);
  const auto a = address(1);
  EXPECT_EQ(table.update(local, std::span(&a, 1), true, kStart).outcome, UpdateOutcome::ignored);
  // Some buckets may fill and turn peers away, so only an upper bound on the size is checked.
  for (std::uint32_t n = 1; n <= 300; ++n) table.update(peer_number(n), std::span(&a, 1), true, kStart);
  EXPECT_LE(table.size(), 300u);
  const Key target = key_of(peer_number(7));
  const PeerId asker = peer_number(7);
  // The asker's key equals the target, so it would come first at distance zero if `closest` did
  // not leave it out.
  const auto closest = table.closest(target, 20, &asker);
  ASSERT_EQ(closest.size(), 20u);
  for (std::size_t i = 1; i < closest.size(); ++i) {
    // Strictly increasing, so no entry appears twice.
    EXPECT_LT(distance(closest[i - 1]->key, target), distance(closest[i]->key, target));
  }
  for (const auto* entry : closest) EXPECT_NE(entry->peer, asker);
}

TEST(KadStore, LimitsAndExpiry) {
  const PeerId local = peer_number(0);
  // From the checks below: at most 3 records, values of at most 10 bytes, 2 providers kept per key
  // and 1 key provided by ourselves.
  MemoryStore store(local, {3, 10, 2, 1});
  EXPECT_EQ(store.put({Bytes{1}, Bytes(11, 0), std::nullopt, kStart + 1h}, kStart), StoreError::value_too_large);
  for (std::uint8_t k = 1; k <= 3; ++k) {
    // A falsy result means no error; record k expires k hours after the start.
    EXPECT_FALSE(store.put({Bytes{k}, Bytes(10, k), std::nullopt, kStart + 1h * k}, kStart));
  }
  EXPECT_EQ(store.put({Bytes{4}, Bytes{4}, std::nullopt, kStart + 5h}, kStart), StoreError::max_records);
  // Replacing a key is no new record.
  EXPECT_FALSE(store.put({Bytes{3}, Bytes{33}, std::nullopt, kStart + 3h}, kStart));
  ASSERT_TRUE(store.get(Bytes{3}, kStart));
  EXPECT_EQ(store.get(Bytes{3}, kStart)->value, Bytes{33});
  // An expired record is not handed out, and its room is taken back when needed.
  EXPECT_FALSE(store.get(Bytes{1}, kStart + 1h));
  EXPECT_FALSE(store.put({Bytes{4}, Bytes{4}, std::nullopt, kStart + 5h}, kStart + 1h));
  EXPECT_EQ(store.size(), 3u);
  // At +2h record 2 has also expired, leaving 3 (expiry 3h, kept on replacement) and 4 (expiry
  // 5h).
  EXPECT_EQ(store.records(kStart + 2h).size(), 2u);

  // Providers: the closest two per key are kept; one provided key of our own.
  for (std::uint32_t n = 1; n <= 5; ++n) {
    // Every add reports no error even when the provider is not kept; only the two closest to the
    // key's hash survive.
    EXPECT_FALSE(store.add_provider({Bytes{9}, peer_number(n), {}, kStart + 1h}, kStart));
  }
  const auto providers = store.providers(Bytes{9}, kStart);
  ASSERT_EQ(providers.size(), 2u);
  const Key target = key_of_bytes(Bytes{9});
  std::vector<PeerId> all;
  for (std::uint32_t n = 1; n <= 5; ++n) all.push_back(peer_number(n));
  std::sort(all.begin(), all.end(), [&](const PeerId& x, const PeerId& y) {
    return distance(key_of(x), target) < distance(key_of(y), target);
  });
  EXPECT_EQ(providers[0].provider, all[0]);
  EXPECT_EQ(providers[1].provider, all[1]);
  // Provider entries expire at their deadline in the same way as records.
  EXPECT_TRUE(store.providers(Bytes{9}, kStart + 1h).empty());
  EXPECT_FALSE(store.add_provider({Bytes{7}, local, {}, kStart + 1h}, kStart));
  // The local peer as provider counts against the limit of one own key, so a second key is
  // refused.
  EXPECT_EQ(store.add_provider({Bytes{8}, local, {}, kStart + 1h}, kStart), StoreError::max_provided_keys);
}

// A network of `size` peers, each with a routing table of random peers per bucket, answering a
// lookup with the 20 it knows closest to the target.
constexpr std::size_t kSimulatedBucketSize = 20;
struct SimulatedNetwork {
  // Seeded with 7, so every run builds the same tables. Each peer keeps up to 20 random others per
  // bucket index. It never keeps itself, because bucket_index of a zero distance is empty.
  explicit SimulatedNetwork(std::uint32_t size) {
    std::mt19937 random(7);
    for (std::uint32_t n = 1; n <= size; ++n) peers.push_back(peer_number(n));
    for (const PeerId& peer : peers) {
      std::map<std::size_t, std::vector<PeerId>> buckets;
      auto others = peers;
      std::shuffle(others.begin(), others.end(), random);
      for (const PeerId& other : others) {
        const auto bucket = bucket_index(distance(key_of(peer), key_of(other)));
        if (bucket && buckets[*bucket].size() < kSimulatedBucketSize) buckets[*bucket].push_back(other);
      }
      auto& known = knows[peer];
      for (const auto& [bucket, members] : buckets) known.insert(known.end(), members.begin(), members.end());
    }
  }
  std::vector<PeerId> answer(const PeerId& asked, const Key& target) const {
    // Copies the peer's list so that sorting it leaves the network unchanged.
    auto known = knows.at(asked);
    std::sort(known.begin(), known.end(), [&](const PeerId& x, const PeerId& y) {
      return distance(key_of(x), target) < distance(key_of(y), target);
    });
    if (known.size() > 20) known.erase(known.begin() + 20, known.end());
    return known;
  }
  std::vector<PeerId> truly_closest(const Key& target, std::size_t count) const {
    auto all = peers;
    std::sort(all.begin(), all.end(), [&](const PeerId& x, const PeerId& y) {
      return distance(key_of(x), target) < distance(key_of(y), target);
    });
    // `count` must not exceed the number of peers.
    all.erase(all.begin() + static_cast<std::ptrdiff_t>(count), all.end());
    return all;
  }
  std::vector<PeerId> peers;
  std::map<PeerId, std::vector<PeerId>> knows;
};

TEST(KadQuery, FindsTheClosestTwentyOfTwoHundredWithThreeInFlight) {
  const SimulatedNetwork network(200);
  std::mt19937 random(11);
  for (int round = 0; round < 5; ++round) {
    // Peer numbers from 10000 up are outside the network's 1..200, so the target is never a
    // member's own key.
    const Key target = key_of(peer_number(10000 + round));
    // Start from three random peers, as a small routing table would.
    std::vector<PeerId> seeds;
    // Drawn with replacement, so seeds may repeat.
    for (int i = 0; i < 3; ++i) seeds.push_back(network.peers[random() % network.peers.size()]);
    // Three in flight and twenty results, as the test name says, with a 60 s limit. The last value
    // is not reached here.
    ClosestPeersQuery query(target, seeds, QueryConfig{3, 20, 60s, 10s}, kStart);
    std::vector<PeerId> in_flight;
    std::size_t max_in_flight = 0;
    std::size_t max_candidates = 0;
    // The step cap stops a lookup that never finishes from hanging the test.
    for (int step = 0; step < 10000 && !query.finished(); ++step) {
      // Takes every contact `next` offers until it returns something other than contact, filling
      // the free slots.
      for (;;) {
        const auto next = query.next(kStart);
        if (next.step != ClosestPeersQuery::Step::contact) break;
        in_flight.push_back(*next.peer);
      }
      max_in_flight = std::max(max_in_flight, in_flight.size());
      max_candidates = std::max(max_candidates, query.candidates());
      // Nothing is in flight yet the query is not finished: the loop stops and the assertion below
      // fails.
      if (in_flight.empty()) break;
      // Answers come back in a shuffled order.
      const std::size_t pick = random() % in_flight.size();
      const PeerId asked = in_flight[pick];
      in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(pick));
      query.on_success(asked, network.answer(asked, target));
    }
    ASSERT_TRUE(query.finished());
    EXPECT_FALSE(query.timed_out());
    const auto found = query.closest();
    const auto expected = network.truly_closest(target, 20);
    // Requires the exact set in the exact order; on failure it reports how many of the true 20
    // were found.
    EXPECT_TRUE(found == expected) << "round " << round << ": "
                                   << std::count_if(found.begin(), found.end(), [&](const PeerId& p) {
                                        return std::find(expected.begin(), expected.end(), p) != expected.end();
                                      }) << " of the 20 closest found";
    EXPECT_LE(max_in_flight, 3u);
    EXPECT_LE(max_candidates, query.capacity());
  }
}

TEST(KadQuery, FailuresAreDroppedAndTheTimeLimitEndsTheLookup) {
  const SimulatedNetwork network(50);
  const Key target = key_of(peer_number(777));
  ClosestPeersQuery query(target, std::span(network.peers).first(5), QueryConfig{3, 20, 60s, 10s}, kStart);
  std::vector<PeerId> asked;
  // With three allowed in flight, only three of the five seeds are handed out at the start.
  for (auto next = query.next(kStart); next.step == ClosestPeersQuery::Step::contact; next = query.next(kStart)) {
    asked.push_back(*next.peer);
  }
  ASSERT_EQ(asked.size(), 3u);
  // The failed peer leaves the candidates (5 to 4) and frees a slot (3 to 2 in flight).
  query.on_failure(asked[0]);
  EXPECT_EQ(query.candidates(), 4u);
  EXPECT_EQ(query.in_flight(), 2u);
  // The failed one is not taken back when another peer names it.
  query.on_success(asked[1], std::vector<PeerId>{asked[0]});
  EXPECT_EQ(query.candidates(), 4u);
  // Nobody else answers: the lookup keeps waiting until its limit, then ends timed out.
  EXPECT_EQ(query.next(kStart + 30s).step, ClosestPeersQuery::Step::contact);
  EXPECT_NE(query.next(kStart + 59s).step, ClosestPeersQuery::Step::finished);
  // The 60 s limit counts from the query's start, kStart, and is reached exactly at +60 s.
  EXPECT_EQ(query.next(kStart + 60s).step, ClosestPeersQuery::Step::finished);
  EXPECT_TRUE(query.timed_out());
}

struct Server {
  PeerId local = peer_number(0);
  RoutingTable table{local};
  MemoryStore store{local};
  // Each request gets the same table and store, a default ServerConfig and the given time.
  ServerAction ask(const PeerId& sender, const Message& request, TimePoint now = kStart) {
    return handle_request({table, store, ServerConfig{}, now}, sender, request);
  }
};

TEST(KadServer, PutValueStoresUnderTheRecordKeyOnlyWhenTheKeysAgree) {
  Server server;
  const PeerId sender = peer_number(5);
  // Fields in order: type, key, record, closer peers, provider peers. The message key "/t/a"
  // differs from the record key "/t/b".
  Message put{MessageType::put_value, Bytes{'/', 't', '/', 'a'}, MessageRecord{Bytes{'/', 't', '/', 'b'}, Bytes{1}, {}}, {}, {}};
  const auto refused = server.ask(sender, put);
  EXPECT_EQ(refused.kind, ServerAction::Kind::reset);
  EXPECT_EQ(server.store.size(), 0u);

  put.key = put.record->key;
  const auto stored = server.ask(sender, put);
  ASSERT_EQ(stored.kind, ServerAction::Kind::reply);
  EXPECT_EQ(stored.reply, put);  // echoed
  // The default lifetime is 48 hours, and the record is gone at exactly +48h.
  ASSERT_TRUE(server.store.get(put.key, kStart + 47h));
  EXPECT_FALSE(server.store.get(put.key, kStart + 48h));  // kept 48 hours

  Message get{MessageType::get_value, put.key, std::nullopt, {}, {}};
  const auto found = server.ask(sender, get, kStart + 1h);
  ASSERT_TRUE(found.reply.record);
  EXPECT_EQ(found.reply.record->value, Bytes{1});
  EXPECT_FALSE(server.ask(sender, get, kStart + 49h).reply.record);

  Message none{MessageType::put_value, Bytes{1}, std::nullopt, {}, {}};
  EXPECT_EQ(server.ask(sender, none).kind, ServerAction::Kind::reset);
  // A value of 65537 bytes exceeds the server's default value limit.
  Message too_big{MessageType::put_value, Bytes{2}, MessageRecord{Bytes{2}, Bytes(65537, 0), {}}, {}, {}};
  EXPECT_EQ(server.ask(sender, too_big).kind, ServerAction::Kind::reset);
}

TEST(KadServer, AnswersFitInOneMessageAndProvidersAreOnlyTheirOwnAnnouncers) {
  Server server;
  // Peers with many long addresses: twenty of them would not fit in 16 KiB.
  std::vector<Multiaddr> addresses;
  std::string error;
  for (int i = 0; i < 32; ++i) {
    addresses.push_back(*Multiaddr::parse("/dns4/" + std::string(60, 'a' + (i % 26)) + ".example/tcp/" + std::to_string(i + 1), error));
  }
  for (std::uint32_t n = 1; n <= 100; ++n) server.table.update(peer_number(n), addresses, true, kStart);
  const PeerId sender = peer_number(500);
  const auto reply = server.ask(sender, Message{MessageType::find_node, Bytes{1, 2}, std::nullopt, {}, {}});
  ASSERT_EQ(reply.kind, ServerAction::Kind::reply);
  // The reply must be cut down to fit one message yet still carry at least one peer.
  EXPECT_LE(encode_message(reply.reply).size(), kMaxMessageBytes);
  EXPECT_GT(reply.reply.closer_peers.size(), 0u);

  // The sender announces itself and a second peer; only the sender may be recorded as a provider.
  Message add{MessageType::add_provider, Bytes{7}, std::nullopt, {},
              {MessagePeer{sender, {address(1)}, ConnectionType::connected},
               MessagePeer{peer_number(501), {address(2)}, ConnectionType::connected}}};
  // ADD_PROVIDER is stored without any reply.
  EXPECT_EQ(server.ask(sender, add).kind, ServerAction::Kind::no_reply);
  const auto got = server.ask(sender, Message{MessageType::get_providers, Bytes{7}, std::nullopt, {}, {}});
  ASSERT_EQ(got.reply.provider_peers.size(), 1u);
  EXPECT_EQ(got.reply.provider_peers[0].id, sender);

  // PING is answered with a bare PING, whatever it carried.
  const auto pong = server.ask(sender, Message{MessageType::ping, Bytes{1}, std::nullopt, {}, {}});
  ASSERT_EQ(pong.kind, ServerAction::Kind::reply);
  // The key the ping carried is not echoed.
  EXPECT_EQ(pong.reply, (Message{MessageType::ping, {}, std::nullopt, {}, {}}));
}

TEST(KadMessage, RoundTripsAndSkipsWhatItCannotRead) {
  Message message{MessageType::get_value, Bytes{'/', 'x'}, MessageRecord{Bytes{'/', 'x'}, Bytes{1, 2}, "t"},
                  {MessagePeer{peer_number(1), {address(5)}, ConnectionType::connected}}, {}};
  const Bytes bytes = encode_message(message);
  std::string error;
  EXPECT_EQ(decode_message(bytes, error), message);
  // A peer with an unreadable id (field 8 { id: 0xff }) is skipped.
  Bytes broken = bytes;
  // Appended after a valid encoding: the earlier peer is kept and this one is dropped instead of
  // failing the whole message.
  broken.insert(broken.end(), {0x42, 0x03, 0x0a, 0x01, 0xff});
  const auto decoded = decode_message(broken, error);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->closer_peers.size(), 1u);
  // An unknown message type rejects the whole message, unlike an unreadable peer.
  EXPECT_FALSE(decode_message(Bytes{0x08, 0x09}, error));  // type 9
  EXPECT_FALSE(decode_message(Bytes{0xff}, error));
}

TEST(KadBootstrap, PeriodicAndThrottledAfterNewPeers) {
  // Period 5 minutes; throttle 500 ms after a new peer.
  BootstrapSchedule schedule(5min, 500ms);
  // Nothing is due before start.
  EXPECT_FALSE(schedule.take_due(kStart));
  schedule.start(kStart);
  EXPECT_EQ(schedule.next(), kStart + 5min);
  schedule.on_new_peer(kStart + 1s);
  schedule.on_new_peer(kStart + 1s + 400ms);  // inside the window: no later bootstrap
  // The first new peer sets the due time 500 ms later; the second, inside that window, does not
  // push it back.
  EXPECT_EQ(schedule.next(), kStart + 1s + 500ms);
  EXPECT_FALSE(schedule.take_due(kStart + 1s + 499ms));
  // Taking a due bootstrap marks it running until `finished` is called.
  EXPECT_TRUE(schedule.take_due(kStart + 1s + 500ms));
  // Not again while it runs, even with new peers.
  schedule.on_new_peer(kStart + 2s);
  EXPECT_FALSE(schedule.take_due(kStart + 3s));
  schedule.finished(kStart + 3s);
  // The peer seen at 2 s made a bootstrap due at 2.5 s, so it runs as soon as the previous one
  // finishes.
  EXPECT_TRUE(schedule.take_due(kStart + 3s));  // the peer seen while it ran
  schedule.finished(kStart + 4s);
  // With no new peers, the next periodic run counts 5 minutes from the finish, not from the start.
  EXPECT_EQ(schedule.next(), kStart + 4s + 5min);
  EXPECT_FALSE(schedule.take_due(kStart + 4s + 5min - 1ms));
  EXPECT_TRUE(schedule.take_due(kStart + 4s + 5min));
}

}  // namespace
}  // namespace networking::libp2p::kad
