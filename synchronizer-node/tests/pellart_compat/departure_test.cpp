/*
 * Tests remove_client, which handles a Pellart connection going away, using the World and
 * Connection test helpers. Each departure logs a DISCONNECT line with the number of clients left.
 * While clients remain, it appends a users entry to the island's log and relays it as a RECV to
 * those clients. When none remain, it stops the island's tick task but keeps the island and its
 * log. Other cases check that a late departure sharing an address leaves the newer client in
 * place, and that a key with no island does nothing.
 */
#include "synchronizer_node/pellart_compat/departure.hpp"

#include <gtest/gtest.h>

#include "pellart_test_support.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node::pellart_compat {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::leveled;
using testing::World;

using Texts = std::vector<std::string>;

void depart(World& world, Connection& connection, const std::string& key = "room") {
  // Runs the remove_client coroutine to completion, for the connection as seen under the given
  // key.
  world.run(remove_client(world.relay(), connection.in(key)));
}

TEST(PellartDeparture, TheOthersLearnWhoLeftAndTheEntryEndsTheLog) {
  World world;
  Connection ann("10.0.0.1", 4000), bob("10.0.0.2", 4001), cid("10.0.0.3", 4002);
  world.message(ann, "room", R"({"action":"JOIN","args":{"user":"ann"}})");
  world.message(bob, "room", R"({"action":"JOIN","args":{"user":"bob"}})");
  world.message(cid, "room", R"({"action":"JOIN"})");
  // Clears the join traffic, so the next take holds only messages caused by the departure.
  ann.take();
  bob.take();
  world.clock.advance(3s);
  platform::log::CapturedLog log;
  depart(world, bob);
  // The time 3000.0 is the three seconds the clock advanced, in milliseconds. active and total
  // count the two clients left, and left names only bob, who joined with a user name.
  const std::string entry =
      R"([3000.0,4294967284,{"active":2,"left":["bob"],"total":2,"what":"users"}])";
  const Texts expected{R"({"action":"RECV","args":)" + entry + R"(,"id":"room"})"};
  EXPECT_EQ(ann.take(), expected);
  EXPECT_EQ(cid.take(), expected);
  EXPECT_TRUE(bob.take().empty());
  EXPECT_EQ(leveled(log),
            Texts{"INFO PELLART DISCONNECT: session=room peer=10.0.0.2:4001 remaining=2"});

  // With only ann left, the entry has no "left" key, because cid joined without a user name.
  depart(world, cid);
  EXPECT_EQ(ann.take(),
            Texts{R"({"action":"RECV","args":[3000.0,4294967285,{"active":1,"total":1,"what":"users"}],"id":"room"})"});
  world.inspect("room", [&](PellartIsland& island) {
    // Five messages are three joins and two departures, each logged entry taking one seq.
    // messages[3] is bob's departure, and ticks continue because ann remains.
    EXPECT_EQ(island.seq, 4294967285u);
    EXPECT_EQ(island.messages.size(), 5u);
    EXPECT_EQ(island.messages[3].text, entry);
    EXPECT_TRUE(island.tick_signal);
  });
}

TEST(PellartDeparture, TheLastClientLeavesNoTraceAndStopsTheTicks) {
  World world;
  Connection ann("10.0.0.1"), bob("10.0.0.2");
  world.message(ann, "room", R"({"action":"JOIN","args":{"user":"ann"}})");
  platform::log::CapturedLog log;
  depart(world, ann);
  EXPECT_EQ(leveled(log),
            Texts{"INFO PELLART DISCONNECT: session=room peer=10.0.0.1:5000 remaining=0"});
  world.inspect("room", [](PellartIsland& island) {
    // The last departure logs no users entry, so seq stays at the join's value and the log keeps a
    // single message.
    EXPECT_EQ(island.seq, 4294967281u);
    EXPECT_EQ(island.messages.size(), 1u);
    EXPECT_FALSE(island.tick_signal);
  });

  // The island is kept: a later joiner gets its log and a new tick task.
  const Texts sync = world.message(bob, "room", R"({"action":"JOIN"})");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_NE(sync[0].find(R"("messages":[[0.0,4294967281,{"active":1,"joined":["ann"],"total":1,"what":"users"}],[0.0,4294967282,)"),
            std::string::npos)
      << sync[0];
  world.inspect("room", [](PellartIsland& island) { EXPECT_TRUE(island.tick_signal); });
}

TEST(PellartDeparture, ALateDepartureKeepsTheNewerConnectionFromTheSameAddress) {
  World world;
  // Both connections share the same address and port. The later join replaces the first client
  // entry, so the old connection's departure finds the newer client under that address and keeps
  // it.
  Connection old_connection("10.0.0.1", 6000), new_connection("10.0.0.1", 6000);
  Connection bob("10.0.0.2");
  world.message(old_connection, "room", R"({"action":"JOIN","args":{"user":"old"}})");
  world.message(bob, "room", R"({"action":"JOIN"})");
  world.message(new_connection, "room", R"({"action":"JOIN","args":{"user":"new"}})");
  bob.take();
  platform::log::CapturedLog log;
  depart(world, old_connection);
  EXPECT_TRUE(bob.take().empty()) << "nobody left";
  EXPECT_EQ(leveled(log),
            Texts{"INFO PELLART DISCONNECT: session=room peer=10.0.0.1:6000 remaining=2"});
  world.inspect("room", [](PellartIsland& island) {
    ASSERT_EQ(island.clients.size(), 2u);
    // The user is stored as its JSON text, quotes included.
    EXPECT_EQ(island.find_client(Endpoint(boost::asio::ip::make_address("10.0.0.1"), 6000))->user,
              std::optional<std::string>(R"("new")"));
  });
}

TEST(PellartDeparture, AClosedPeerIsDroppedAndTheSecondDepartureOnlyLogs) {
  World world;
  Connection ann("10.0.0.1"), bob("10.0.0.2");
  world.message(ann, "room", R"({"action":"JOIN","args":{"user":"ann"}})");
  world.message(bob, "room", R"({"action":"JOIN","args":{"user":"bob"}})");
  // Bob's closed channel makes the relay of ann's departure fail and drops him. Both departures
  // therefore report remaining=0, and the second one only logs.
  bob.close();
  platform::log::CapturedLog log;
  depart(world, ann);
  depart(world, bob);
  EXPECT_EQ(leveled(log),
            (Texts{"INFO PELLART DISCONNECT: session=room peer=10.0.0.1:5000 remaining=0",
                   "INFO PELLART DISCONNECT: session=room peer=10.0.0.2:5000 remaining=0"}));
  world.inspect("room", [](PellartIsland& island) {
    EXPECT_TRUE(island.clients.empty());
    EXPECT_FALSE(island.tick_signal);
    EXPECT_EQ(island.seq, 4294967283u) << "the failed users message was still logged";
  });
}

TEST(PellartDeparture, WithoutAnIslandNothingHappens) {
  World world;
  Connection ann;
  platform::log::CapturedLog log;
  depart(world, ann, "nowhere");
  EXPECT_TRUE(log.messages().empty());
  // The lookup confirms that no island was created for the key.
  EXPECT_EQ(world.registry->get("nowhere"), nullptr);
}

}  // namespace
}  // namespace synchronizer_node::pellart_compat
