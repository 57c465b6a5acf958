/*
 * Tests the ticking of a Pellart island. tick_island, called with the generation that
 * install_tick_signal returned, sends the island time to synced clients and drops closed ones.
 * When no client is left it returns false and stops the signal, and a stale generation does
 * neither. The World tests run the tick task itself, started by a JOIN with ticks and ended by
 * TICKS, and check that each tick reads the clock at its own moment.
 */
#include "synchronizer_node/pellart_compat/tick.hpp"

#include <gtest/gtest.h>

#include "pellart_test_support.hpp"

namespace synchronizer_node::pellart_compat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Connection;
using testing::World;

using Texts = std::vector<std::string>;

// Clients are synced by default, and only synced ones receive TICK messages, as the first test
// shows.
void add_client(PellartIsland& island, Connection& connection, bool synced = true) {
  island.put_client(
      PellartClient{connection.addr, std::nullopt, connection.tx(), synced});
}

// Only the first element of make_signal's pair goes to the island, and the returned generation
// identifies this installation for tick_island.
std::uint64_t install_signal(PellartIsland& island) {
  return island.install_tick_signal(platform::make_signal().first);
}

TEST(TickIsland, SendsTheIslandTimeToSyncedClients) {
  PellartIsland island("room", "", json::object(), TimePoint{});
  Connection ann("10.0.0.1"), joining("10.0.0.2");
  add_client(island, ann);
  add_client(island, joining, false);
  const std::uint64_t generation = install_signal(island);
  island.scale = 2.0;
  // With scale 2.0, 617 ms after the island's start gives a time of 1234.0. The seq and the
  // message log stay unchanged, so a tick is not logged.
  EXPECT_TRUE(tick_island(island, generation, TimePoint(617ms)));
  EXPECT_EQ(ann.take_all(), Texts{R"({"action":"TICK","args":1234.0,"id":"room"})"});
  EXPECT_TRUE(joining.take_all().empty());
  EXPECT_EQ(island.time, 1234.0);
  EXPECT_EQ(island.seq, kInitialSeq);
  EXPECT_TRUE(island.messages.empty());
}

TEST(TickIsland, EndsAndStopsTheSignalWhenNoClientIsLeft) {
  PellartIsland island("room", "", json::object(), TimePoint{});
  const std::uint64_t empty_generation = install_signal(island);
  // With no client at all, the tick reports false and clears the signal.
  EXPECT_FALSE(tick_island(island, empty_generation, TimePoint(1s)));
  EXPECT_FALSE(island.tick_signal);

  Connection ann("10.0.0.1"), bob("10.0.0.2");
  add_client(island, ann);
  add_client(island, bob);
  // Once both connections are closed, the tick drops both clients and ends as if none had joined.
  ann.close();
  bob.close();
  const std::uint64_t generation = install_signal(island);
  EXPECT_FALSE(tick_island(island, generation, TimePoint(2s)));
  EXPECT_TRUE(island.clients.empty());
  EXPECT_FALSE(island.tick_signal);
}

TEST(TickIsland, AReplacedTaskNeitherTicksNorStopsItsSuccessor) {
  PellartIsland island("room", "", json::object(), TimePoint{});
  Connection ann;
  add_client(island, ann);
  const std::uint64_t old_generation = install_signal(island);
  // stop_ticks makes old_generation stale, so the old task's tick returns false and sends nothing.
  island.stop_ticks();  // a TICKS with a new period
  EXPECT_FALSE(tick_island(island, old_generation, TimePoint(1s)));
  const std::uint64_t new_generation = install_signal(island);  // the next JOIN
  ann.close();
  // Although ann is closed, the stale generation neither removes ann nor clears the new signal;
  // only the new generation's tick does both.
  EXPECT_FALSE(tick_island(island, old_generation, TimePoint(2s)));
  EXPECT_TRUE(island.tick_signal) << "the old task must not stop the new one";
  EXPECT_EQ(island.clients.size(), 1u) << "nor push anything";
  EXPECT_FALSE(tick_island(island, new_generation, TimePoint(3s)));
  EXPECT_FALSE(island.tick_signal);
}

TEST(TickTask, TicksAtOnceAndAtItsPeriodUntilTicksEndsIt) {
  World world;
  Connection ann;
  world.message(ann, "room", R"({"action":"JOIN","args":{"ticks":{"tps":1000}}})");
  ann.take();
  std::size_t ticks = 0;
  world.run_until([&] {
    ticks += ann.take_all().size();
    // Five ticks show that the task repeats rather than ticking once.
    return ticks >= 5;
  });
  world.message(ann, "room", R"({"action":"TICKS","args":{"tick":5}})");
  // The task holds a handle of the island while it runs; when it is gone, so is the task.
  const IslandHandle handle = world.registry->get("room");
  // A use_count of 2 means only this handle and the registry's own copy remain, so the task has
  // let go of the island.
  world.run_until([&] { return handle.use_count() == 2; });
  ann.take_all();
  // One more poll after draining shows that no tick is still queued once the task has ended.
  world.ctx.poll();
  EXPECT_TRUE(ann.take_all().empty());
}

TEST(TickTask, EachTickCarriesTheIslandTimeOfThatMoment) {
  World world;
  Connection ann;
  world.message(ann, "room", R"({"action":"JOIN"})");
  world.clock.advance(1500ms);
  // The first tick may have gone out before the clock moved; every later one reads it anew.
  const std::string expected = R"({"action":"TICK","args":1500.0,"id":"room"})";
  // Ticks sent before the clock moved carry 0.0. The loop stops at the first 1500.0 and fails on
  // any other text.
  world.run_until([&] {
    for (const std::string& text : ann.take_all()) {
      if (text == expected) return true;
      EXPECT_EQ(text, R"({"action":"TICK","args":0.0,"id":"room"})");
    }
    return false;
  });
}

}  // namespace
}  // namespace synchronizer_node::pellart_compat
