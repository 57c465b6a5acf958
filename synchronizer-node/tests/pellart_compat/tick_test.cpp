#include "synchronizer_node/pellart_compat/tick.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pellart_test_support.hpp"

namespace synchronizer_node::pellart_compat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Connection;
using testing::World;

using Texts = std::vector<std::string>;

void add_client(PellartIsland& island, Connection& connection, bool synced = true) {
  island.put_client(
      PellartClient{connection.addr, std::nullopt, connection.tx(), synced});
}

std::uint64_t install_signal(PellartIsland& island) { return island.install_tick_signal(TickStop{}); }

TEST(TickIsland, SendsTheIslandTimeToSyncedClients) {
  PellartIsland island("room", "", json::object(), TimePoint{});
  Connection ann("10.0.0.1"), joining("10.0.0.2");
  add_client(island, ann);
  add_client(island, joining, false);
  const std::uint64_t generation = install_signal(island);
  island.scale = 2.0;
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
  EXPECT_FALSE(tick_island(island, empty_generation, TimePoint(1s)));
  EXPECT_FALSE(island.tick_signal);

  Connection ann("10.0.0.1"), bob("10.0.0.2");
  add_client(island, ann);
  add_client(island, bob);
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
  island.stop_ticks();  // a TICKS with a new period
  EXPECT_FALSE(tick_island(island, old_generation, TimePoint(1s)));
  const std::uint64_t new_generation = install_signal(island);  // the next JOIN
  ann.close();
  EXPECT_FALSE(tick_island(island, old_generation, TimePoint(2s)));
  EXPECT_TRUE(island.tick_signal) << "the old task must not stop the new one";
  EXPECT_EQ(island.clients.size(), 1u) << "nor push anything";
  EXPECT_FALSE(tick_island(island, new_generation, TimePoint(3s)));
  EXPECT_FALSE(island.tick_signal);
}

// Passes `by` of island time and runs the ticks that came due; the TICKs queued for `c`.
Texts pass_time(World& world, Connection& c, std::chrono::milliseconds by) {
  world.clock.advance(by);
  world.registry->run_due_ticks();
  world.ctx.restart();
  world.ctx.poll();
  return c.take_all();
}

std::string tick_at(double time) {
  return R"({"action":"TICK","args":)" + fmt::format("{:.1f}", time) + R"(,"id":"room"})";
}

TEST(TickTask, TicksAtOnceThenAtItsPeriodUntilTicksEndsIt) {
  World world;
  Connection ann;
  world.message(ann, "room", R"({"action":"JOIN","args":{"ticks":{"tps":20}}})");
  Texts first;
  world.run_until([&] {
    for (std::string& text : ann.take_all()) first.push_back(std::move(text));
    return !first.empty();
  });
  EXPECT_EQ(first, Texts{tick_at(0)}) << "the first tick comes at once";
  EXPECT_EQ(pass_time(world, ann, 49ms), Texts{}) << "not before its period";
  EXPECT_EQ(pass_time(world, ann, 1ms), Texts{tick_at(50)});
  EXPECT_EQ(pass_time(world, ann, 50ms), Texts{tick_at(100)});
  // Held up for three periods: the three ticks come back to back, each with the time then.
  EXPECT_EQ(pass_time(world, ann, 150ms), (Texts{tick_at(250), tick_at(250), tick_at(250)}));

  world.message(ann, "room", R"({"action":"TICKS","args":{"tick":5}})");
  EXPECT_EQ(pass_time(world, ann, 1000ms), Texts{}) << "a new period ends the ticks";
  EXPECT_EQ(world.registry->tick_wheel("room").streams(), 0u);
}

// The wheel serves many islands; each ticks at its own period and phase, and an island whose
// last client has left stops ticking.
TEST(TickTask, EachIslandTicksAtItsOwnPeriodAndPhase) {
  World world;
  Connection ann("10.0.0.1"), bob("10.0.0.2");
  world.message(ann, "fast", R"({"action":"JOIN","args":{"name":"fast","ticks":{"tps":100}}})");
  world.clock.advance(3ms);
  world.message(bob, "slow", R"({"action":"JOIN","args":{"name":"slow","ticks":{"tps":50}}})");
  // Each island's first tick, at once.
  std::size_t firsts = 0;
  world.run_until([&] {
    for (Connection* c : {&ann, &bob}) {
      for (const std::string& text : c->take_all()) firsts += text.starts_with(R"({"action":"TICK")");
    }
    return firsts == 2;
  });
  std::size_t fast = 0, slow = 0;
  for (int ms = 0; ms < 60; ++ms) {
    world.clock.advance(1ms);
    world.registry->run_due_ticks();
    world.ctx.restart();
    world.ctx.poll();
    fast += ann.take_all().size();
    slow += bob.take_all().size();
  }
  EXPECT_EQ(fast, 6u);  // at 10, 20, ... 60 ms after its JOIN at 0 (the clock is at 63 ms)
  EXPECT_EQ(slow, 3u);  // at 20, 40, 60 ms after its JOIN at 3 ms
  ann.close();
  world.clock.advance(10ms);
  world.registry->run_due_ticks();
  world.ctx.restart();
  world.ctx.poll();
  world.inspect("fast", [](PellartIsland& island) {
    EXPECT_TRUE(island.clients.empty()) << "a tick found the closed connection";
    EXPECT_FALSE(island.tick_signal);
  });
}

}  // namespace
}  // namespace synchronizer_node::pellart_compat
