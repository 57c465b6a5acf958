/*
 * Checks the island registry and a single island. The registry hands out one shared handle per
 * exact key and keeps the tove and flags of whichever call created it. An island starts from fixed
 * values, counts its seq upward through the 32-bit wrap, derives its clock from its start time and
 * scale, and fans broadcasts out to synced clients. Client records are matched by address and
 * channel together, timeline ids are random twelve-character strings, and short_key trims a key by
 * bytes.
 */
#include "synchronizer_node/pellart_compat/island.hpp"

#include <gtest/gtest.h>

#include "pellart_test_support.hpp"

namespace synchronizer_node::pellart_compat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Connection;

// A second get_or_create with the same key returns the existing handle and discards its own tove
// and flags; try_write is needed to reach the island's fields through the handle.
TEST(PellartIslandRegistry, GetOrCreateKeepsTheFirstCallersToveAndFlags) {
  PellartIslandRegistry registry;
  EXPECT_EQ(registry.get("room"), nullptr);
  const IslandHandle first = registry.get_or_create("room", "t1", json{{"a", 1}});
  const IslandHandle second = registry.get_or_create("room", "t2", json{{"b", 2}});
  EXPECT_EQ(first, second);
  EXPECT_EQ(registry.get("room"), first);
  auto island = first->try_write();
  ASSERT_TRUE(island);
  EXPECT_EQ((*island)->tove, "t1");
  EXPECT_EQ((*island)->flags, (json{{"a", 1}}));
}

// The empty string is an ordinary key, case is significant, and remove drops only the exact key
// given.
TEST(PellartIslandRegistry, KeysAreComparedByteForByte) {
  PellartIslandRegistry registry;
  const IslandHandle empty = registry.get_or_create("", "", json::object());
  const IslandHandle upper = registry.get_or_create("Room", "", json::object());
  const IslandHandle lower = registry.get_or_create("room", "", json::object());
  EXPECT_NE(empty, nullptr);
  EXPECT_NE(upper, lower);
  EXPECT_EQ(registry.get(""), empty);
  registry.remove("Room");
  EXPECT_EQ(registry.get("Room"), nullptr);
  EXPECT_EQ(registry.get("room"), lower);
  EXPECT_EQ(registry.get("ROOM"), nullptr);
}

TEST(PellartIsland, StartsEmptyWithTheFixedInitialValues) {
  const TimePoint created(5s);
  PellartIsland island("room", "tv", json::object(), created);
  EXPECT_TRUE(island.messages.empty());
  EXPECT_EQ(island.snapshot_url, "");
  EXPECT_EQ(island.snapshot_time, -1.0);
  EXPECT_EQ(island.snapshot_seq, 0u);
  // The seq starts sixteen below the 32-bit wrap, so the first stamped entry carries 4294967281.
  EXPECT_EQ(island.seq, 4294967280u);
  EXPECT_EQ(island.tick_ms, 200u);
  EXPECT_EQ(island.scale, 1.0);
  EXPECT_EQ(island.time, 0.0);
  EXPECT_FALSE(island.tick_signal);
  EXPECT_TRUE(island.clients.empty());
  EXPECT_EQ(island.start_time, created);
  // id_json holds the key already encoded as a JSON string, quotes included.
  EXPECT_EQ(island.id_json, "\"room\"");
}

TEST(PellartIsland, SeqWrapsToZeroAtTheSixteenthIncrement) {
  PellartIsland island("room", "", json::object(), TimePoint{});
  // Fifteen increments take the seq from 4294967280 to 4294967295; next_seq returns the value
  // after incrementing, so the next call yields 0.
  for (int i = 0; i < 15; ++i) island.next_seq();
  EXPECT_EQ(island.next_seq(), 0u);
  EXPECT_EQ(island.next_seq(), 1u);
}

TEST(PellartIsland, TimelinesAreTwelveDigitsOrLowerCaseLetters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = make_timeline();
    ASSERT_EQ(id.size(), 12u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
    seen.insert(id);
  }
  // The set catches any repeat among the 200 ids.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PellartIsland, ClockIsWholeMillisecondsTimesScaleFloored) {
  struct Step {
    std::chrono::nanoseconds at;  // since creation
    double scale;
    double time;
  };
  const TimePoint created(1h);
  // Each step is measured from creation, not from the previous step: 1999900us truncates to 1999
  // whole ms; 150 ms at scale 0.01 gives 1.5, floored to 1; 10001 ms at 0.5 gives 5000.5, floored
  // to 5000; the same 10000 ms doubles when scale goes to 2; and a point 5 ms before creation
  // yields 0 rather than a negative time.
  const Step steps[] = {
      {999us, 1.0, 0.0},          {1999900us, 1.0, 1999.0}, {150ms, 0.01, 1.0},
      {10000ms, 1.0, 10000.0},    {10000ms, 2.0, 20000.0},  {10001ms, 1.0, 10001.0},
      {10001ms, 0.5, 5000.0},     {-5ms, 1.0, 0.0},
  };
  PellartIsland island("room", "", json::object(), created);
  for (const Step& step : steps) {
    island.scale = step.scale;
    // advance_time both returns the new clock and stores it in island.time.
    EXPECT_EQ(island.advance_time(created + step.at), step.time) << step.at.count();
    EXPECT_EQ(island.time, step.time);
  }
}

TEST(PellartIsland, BroadcastReachesSyncedClientsAndDropsClosedOnes) {
  PellartIsland island("room", "", json::object(), TimePoint{});
  Connection a("10.0.0.1"), b("10.0.0.2"), closed("10.0.0.3"), unsynced("10.0.0.4");
  for (Connection* c : {&a, &b, &closed, &unsynced}) {
    // Every client but the unsynced one is marked synced.
    island.put_client(PellartClient{c->addr, std::nullopt, c->tx(), c != &unsynced});
  }
  closed.close();
  // The second argument names an address to skip, so b gets nothing although it is synced.
  island.broadcast(relay::OutgoingText::make("x"), &b.addr);
  EXPECT_EQ(a.take_all(), std::vector<std::string>{"x"});
  EXPECT_TRUE(b.take_all().empty());
  EXPECT_TRUE(unsynced.take_all().empty());
  // Broadcasting pruned the closed connection's record but kept the unsynced one, which simply
  // received nothing.
  ASSERT_EQ(island.clients.size(), 3u);
  EXPECT_EQ(island.find_client(closed.addr), nullptr);
  EXPECT_NE(island.find_client(unsynced.addr), nullptr);
}

TEST(PellartIsland, TakeClientRemovesOnlyTheRecordOfThatConnection) {
  PellartIsland island("room", "", json::object(), TimePoint{});
  // Both connections share address and port, so only the channel from tx() tells their records
  // apart.
  Connection old_connection("10.0.0.1", 7000), new_connection("10.0.0.1", 7000);
  island.put_client(
      PellartClient{new_connection.addr, "\"u\"", new_connection.tx(), true});
  // A stale connection at the same address cannot remove the newer record.
  EXPECT_FALSE(island.take_client(old_connection.addr, old_connection.tx()));
  EXPECT_EQ(island.clients.size(), 1u);
  const auto taken = island.take_client(new_connection.addr, new_connection.tx());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->user, std::optional<std::string>("\"u\""));
  EXPECT_TRUE(island.clients.empty());
}

TEST(PellartText, ShortKey) {
  EXPECT_EQ(short_key("abcdefghij"), "abcdefgh");
  EXPECT_EQ(short_key("abc"), "abc");
  // A cut that would land inside a multi-byte UTF-8 character backs off to before it, here leaving
  // seven bytes.
  EXPECT_EQ(short_key("abcdefg\xc3\xa9"), "abcdefg");
}

}  // namespace
}  // namespace synchronizer_node::pellart_compat
