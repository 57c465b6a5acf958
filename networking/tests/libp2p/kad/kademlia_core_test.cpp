// KademliaCore driven directly: a network of simulated peers answers its requests, time is
// passed in, and what it asks to send, reports and when it wants to be woken is checked.
#include "networking/libp2p/kad/kademlia_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

namespace networking::libp2p::kad::core_test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const TimePoint kT0 = TimePoint{} + 1000h;

PeerId peer_number(std::uint32_t n) {
  std::array<std::uint8_t, 34> bytes{0x12, 0x20, 0xc0, 0x4e};
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::string error;
  return *PeerId::from_bytes(bytes, error);
}

Multiaddr address_of(std::uint32_t n) {
  std::string error;
  return *Multiaddr::parse("/ip4/127.0.0." + std::to_string(1 + n % 200) + "/tcp/" + std::to_string(4000 + n), error);
}

const PeerId kLocal = peer_number(0);

// Peers 1..size, each of which knows all the others and answers as a DHT server would.
struct SimulatedPeers {
  explicit SimulatedPeers(std::uint32_t size) {
    for (std::uint32_t n = 1; n <= size; ++n) peers.push_back(peer_number(n));
  }

  std::vector<PeerId> closest(const Key& target, std::size_t count) const {
    std::vector<PeerId> all = peers;
    std::sort(all.begin(), all.end(), [&](const PeerId& x, const PeerId& y) {
      return distance(key_of(x), target) < distance(key_of(y), target);
    });
    all.erase(all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end());
    return all;
  }

  std::optional<Message> answer(const OutboundRequest& request) const {
    if (silent.contains(request.peer)) return std::nullopt;
    Message reply;
    reply.type = request.message.type;
    reply.key = request.message.key;
    if (request.message.type == MessageType::put_value) {
      reply.record = request.message.record;
      if (corrupt_puts && reply.record) reply.record->value.push_back(0);
      return reply;
    }
    if (request.message.type == MessageType::get_value) {
      if (const auto it = holders.find(request.peer); it != holders.end()) {
        reply.record = MessageRecord{request.message.key, it->second, {}};
        return reply;
      }
    }
    for (const PeerId& p : closest(key_of_bytes(request.message.key), 30)) {
      if (p == request.peer) continue;
      const auto n = static_cast<std::uint32_t>(std::find(peers.begin(), peers.end(), p) - peers.begin()) + 1;
      reply.closer_peers.push_back({p, {address_of(n)}, ConnectionType::not_connected});
    }
    return reply;
  }

  std::vector<PeerId> peers;
  std::set<PeerId> silent;           // never answer
  std::map<PeerId, Bytes> holders;   // peers holding a value for any key asked
  bool corrupt_puts = false;         // a stored copy comes back different
};

struct Harness {
  // `quiet`: no bootstrap comes due while a test runs.
  explicit Harness(std::size_t known, bool quiet = true) : network(40) {
    KademliaConfig config;
    config.query = QueryConfig{3, 20, 60s, 10s};
    if (quiet) config.bootstrap_interval = config.bootstrap_throttle = 24h;
    core.emplace(config, kLocal, kT0, [this] { return next_id++; }, [this](std::span<std::uint8_t> out) {
      for (auto& b : out) b = static_cast<std::uint8_t>(random());
    });
    for (std::uint32_t n = 1; n <= known; ++n) {
      CoreOutput out;
      core->on_peer(peer_number(n), PeerContact{{address_of(n)}, true}, kT0, out);
    }
  }

  // Answers every request in the order they were asked until none is left; returns the
  // events from the first output on.
  std::vector<KademliaEvent> settle(CoreOutput out, TimePoint now = kT0) {
    std::vector<KademliaEvent> events = out.events;
    std::deque<OutboundRequest> queue(out.requests.begin(), out.requests.end());
    asked += queue.size();
    while (!queue.empty()) {
      const OutboundRequest request = queue.front();
      queue.pop_front();
      // As the owner would: what the peer store learnt of the peer from earlier answers.
      PeerContact contact;
      const auto range = learned.equal_range(request.peer);
      for (auto it = range.first; it != range.second; ++it) contact.addresses.push_back(it->second);
      CoreOutput next;
      core->on_reply(request.query, request.peer, network.answer(request), contact, now, next);
      for (const auto& [peer, address] : next.addresses) learned.emplace(peer, address);
      events.insert(events.end(), next.events.begin(), next.events.end());
      queue.insert(queue.end(), next.requests.begin(), next.requests.end());
      asked += next.requests.size();
      max_in_flight = std::max(max_in_flight, queue.size());
    }
    return events;
  }

  SimulatedPeers network;
  QueryId next_id = 1000;
  std::mt19937_64 random{7};
  std::optional<KademliaCore> core;
  std::size_t asked = 0;
  std::size_t max_in_flight = 0;
  std::multimap<PeerId, Multiaddr> learned;
};

TEST(KademliaCore, QueriesEndWithTheirOutcomeOverASimulatedNetwork) {
  enum class Call { closest, get, put };
  struct Case {
    const char* name;
    Call call;
    std::size_t silent;   // of the peers closest to the key, how many never answer
    bool held = false;    // one peer among the closest holds the value
    bool corrupt = false;
    std::size_t known = 5;
    std::string expected;
  };
  const Case cases[] = {
      {"lookup", Call::closest, 0, false, false, 5, "closest 20"},
      {"lookup past silent peers", Call::closest, 4, false, false, 5, "closest 20"},
      {"get from the network", Call::get, 0, true, false, 5, "found"},
      {"get of a missing key", Call::get, 0, false, false, 5, "not_found"},
      {"put", Call::put, 0, false, false, 5, "ok 20"},
      {"put, copies come back altered", Call::put, 0, false, true, 5, "failed 0"},
      {"put with an empty table", Call::put, 0, false, false, 0, "failed 0"},
      {"lookup with an empty table", Call::closest, 0, false, false, 0, "closest 0"},
  };
  for (const Case& c : cases) {
    Harness h(c.known);
    const Bytes key{'/', 'k', '/', static_cast<std::uint8_t>(c.call)};
    const auto closest = h.network.closest(key_of_bytes(key), 40);
    for (std::size_t i = 0; i < c.silent; ++i) h.network.silent.insert(closest[i]);
    if (c.held) h.network.holders.insert_or_assign(closest[12], Bytes{4, 2});
    h.network.corrupt_puts = c.corrupt;
    CoreOutput out;
    constexpr QueryId id = 7;
    if (c.call == Call::closest) h.core->get_closest_peers(id, key, kT0, out);
    if (c.call == Call::get) h.core->get_record(id, key, kT0, out);
    if (c.call == Call::put) h.core->put_record(id, key, Bytes{9}, kT0, out);
    const auto events = h.settle(out);
    std::string outcome;
    for (const KademliaEvent& event : events) {
      if (const auto* e = std::get_if<GetClosestPeersResult>(&event)) {
        EXPECT_EQ(e->id, id);
        EXPECT_FALSE(e->timed_out);
        outcome = "closest " + std::to_string(e->peers.size());
        // The closest of those that answer, closest first.
        std::vector<PeerId> answering(closest.begin() + static_cast<std::ptrdiff_t>(c.silent), closest.end());
        answering.erase(answering.begin() + static_cast<std::ptrdiff_t>(std::min(e->peers.size(), answering.size())),
                        answering.end());
        EXPECT_TRUE(e->peers == answering) << c.name;
      } else if (const auto* e = std::get_if<GetRecordResult>(&event)) {
        EXPECT_EQ(e->id, id);
        outcome = e->outcome == GetRecordResult::Outcome::found       ? "found"
                  : e->outcome == GetRecordResult::Outcome::not_found ? "not_found"
                                                                      : "timeout";
        if (e->outcome == GetRecordResult::Outcome::found) {
          EXPECT_EQ(e->value, (Bytes{4, 2}));
          EXPECT_EQ(e->from, closest[12]);
        }
      } else if (const auto* e = std::get_if<PutRecordResult>(&event)) {
        EXPECT_EQ(e->id, id);
        outcome = std::string(e->outcome == PutRecordResult::Outcome::ok ? "ok " : "failed ") + std::to_string(e->stored);
      }
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
    // A put round asks the 20 closest at once, while up to two requests of its lookup may
    // still be on the way (their late answers must not count as stored copies).
    EXPECT_LE(h.max_in_flight, 22u) << c.name;
    EXPECT_EQ(h.core->running_queries(), 0u) << c.name;
    // The record put is kept here too.
    if (c.call == Call::put && c.known > 0) {
      EXPECT_NE(h.core->store().get(key, kT0), nullptr) << c.name;
    }
  }
}

TEST(KademliaCore, ALookupHoldsThreeInFlightAndLearnsTheAddressesOfWhomItIsTold) {
  Harness h(5);
  CoreOutput out;
  h.core->get_closest_peers(1, Bytes{1, 2, 3}, kT0, out);
  ASSERT_EQ(out.requests.size(), 3u);
  for (const auto& request : out.requests) EXPECT_EQ(request.message.type, MessageType::find_node);
  const auto events = h.settle(out);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return std::holds_alternative<GetClosestPeersResult>(e); }),
            1);
  EXPECT_LE(h.max_in_flight, 3u);
  // Every peer named in an answer came with its address, ourselves never.
  EXPECT_FALSE(h.learned.contains(kLocal));
  for (std::uint32_t n = 6; n <= 40; ++n) {
    const auto range = h.learned.equal_range(peer_number(n));
    for (auto it = range.first; it != range.second; ++it) EXPECT_EQ(it->second, address_of(n));
  }
  EXPECT_GT(h.learned.size(), 0u);
}

TEST(KademliaCore, TheTimeLimitsComeAsWakesAndEndQueriesAtTheirDeadline) {
  struct Case {
    const char* name;
    bool put;
    TimePoint tick_at;
    std::string expected;  // "" when still running
  };
  const Case cases[] = {
      {"lookup before its limit", false, kT0 + 59s, ""},
      {"lookup at its limit", false, kT0 + 60s, "get timeout"},
      {"put at its limit", true, kT0 + 60s, "put timeout"},
  };
  for (const Case& c : cases) {
    Harness h(5);
    for (const PeerId& p : h.network.peers) h.network.silent.insert(p);
    CoreOutput out;
    if (c.put) {
      h.core->put_record(3, Bytes{1}, Bytes{2}, kT0, out);
    } else {
      h.core->get_record(3, Bytes{1}, kT0, out);
    }
    // Nobody answers and no failure comes back: only the clock ends it.
    EXPECT_EQ(out.requests.size(), 3u) << c.name;
    EXPECT_EQ(out.wake, kT0 + 60s) << c.name;
    CoreOutput later;
    h.core->tick(c.tick_at, later);
    std::string outcome;
    for (const auto& event : later.events) {
      if (const auto* e = std::get_if<GetRecordResult>(&event)) {
        outcome = e->outcome == GetRecordResult::Outcome::timeout ? "get timeout" : "get other";
      }
      if (const auto* e = std::get_if<PutRecordResult>(&event)) {
        outcome = e->outcome == PutRecordResult::Outcome::timeout ? "put timeout" : "put other";
      }
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
    EXPECT_EQ(h.core->running_queries(), c.expected.empty() ? 1u : 0u) << c.name;
    // A late answer to an ended query changes nothing.
    if (!c.expected.empty()) {
      CoreOutput late;
      h.core->on_reply(3, out.requests[0].peer, std::nullopt, {}, c.tick_at + 1s, late);
      EXPECT_TRUE(late.events.empty() && late.requests.empty()) << c.name;
    }
  }
}

TEST(KademliaCore, BootstrapIsDueAfterTheThrottleOfANewPeerAndLooksUpOurOwnId) {
  Harness h(0, false);
  CoreOutput out;
  // Nothing known: the periodic bootstrap is the next thing due.
  EXPECT_EQ(h.core->next_wake(), kT0 + 5min);
  h.core->on_peer(peer_number(1), PeerContact{{address_of(1)}, true}, kT0 + 1s, out);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RoutingUpdated>(out.events[0]));
  EXPECT_EQ(out.wake, kT0 + 1s + 500ms);
  // A peer without an address we could dial stays out.
  CoreOutput none;
  h.core->on_peer(peer_number(2), PeerContact{}, kT0 + 1s, none);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(h.core->routing_table().size(), 1u);

  CoreOutput early;
  h.core->tick(kT0 + 1400ms, early);
  EXPECT_TRUE(early.requests.empty());
  CoreOutput due;
  h.core->tick(kT0 + 1500ms, due);
  ASSERT_EQ(due.requests.size(), 1u);
  EXPECT_EQ(due.requests[0].message.type, MessageType::find_node);
  EXPECT_EQ(due.requests[0].message.key, Bytes(kLocal.bytes().begin(), kLocal.bytes().end()));
  const QueryId id = due.requests[0].query;
  EXPECT_EQ(id, 1000u);  // from the owner's ids
  // The lookup of our id, then one for each farther bucket, reported one by one.
  const auto events = h.settle(due, kT0 + 1500ms);
  std::size_t bootstraps = 0;
  for (const auto& event : events) {
    if (const auto* e = std::get_if<BootstrapResult>(&event)) {
      EXPECT_EQ(e->id, id);
      ++bootstraps;
    }
  }
  EXPECT_GT(bootstraps, 1u);
  EXPECT_EQ(h.core->running_queries(), 0u);
  EXPECT_GT(h.core->routing_table().size(), 20u);
  // The peers it found entered the table while it ran: the next one is a throttle away, not a
  // whole interval.
  EXPECT_EQ(h.core->next_wake(), kT0 + 1500ms + 500ms);
}

}  // namespace
}  // namespace networking::libp2p::kad::core_test
