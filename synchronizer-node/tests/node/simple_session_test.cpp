/*
 * Tests SimpleSessionManager and the state_update text it broadcasts. A join creates a session's
 * state object only once. Each publish to a joined session sets one key and sends a single shared
 * SessionUpdate that carries that session's whole state as compact JSON with sorted keys.
 * Subscribers read from a bounded channel that reports a lag after it overflows. drain empties a
 * receiver so each test can compare exactly what was broadcast, and the last test races joins and
 * publishes of one id across threads.
 */
#include "synchronizer_node/node/simple_session.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel_error.hpp"

namespace synchronizer_node::node {
namespace {

using platform::Json;
using namespace std::string_view_literals;

// Dereferences the parse result unchecked, so every text passed in must be valid JSON.
Json parse(std::string_view text) { return *platform::parse_json(text); }

// Everything the receiver holds now, in order; fails the test on a lag or a closed channel.
std::vector<std::shared_ptr<const SessionUpdate>> drain(SessionUpdateReceiver& receiver) {
  std::vector<std::shared_ptr<const SessionUpdate>> updates;
  // Stops at the first error. An empty channel ends the drain normally; any other error, such as
  // lagged or closed, records a failure and still returns what was collected so far.
  for (;;) {
    auto next = receiver.try_recv();
    if (!next) {
      EXPECT_EQ(next.error(), platform::ChannelErrc::empty);
      return updates;
    }
    updates.push_back(*next);
  }
}

TEST(StateUpdateText, IsCompactWithKeysAscending) {
  struct Case {
    std::string_view session_id;
    std::string_view state;
    std::string_view text;
  };
  const Case cases[] = {
      {"s", "{}", R"({"sessionId":"s","state":{},"type":"state_update"})"},
      {"", R"({"":null})", R"({"sessionId":"","state":{"":null},"type":"state_update"})"},
      {"q\"\n", R"({"b":{"y":[1.5,true],"x":-3},"B":1e16,"a":"\u0001"})",
       R"({"sessionId":"q\"\n","state":{"B":1e16,"a":"\u0001","b":{"x":-3,"y":[1.5,true]}},"type":"state_update"})"},
  };
  for (const auto& c : cases) {
    // The free function and the SessionUpdate constructor must render identical text, so an
    // update's text is fixed when it is built from its id and state.
    EXPECT_EQ(state_update_text(c.session_id, parse(c.state)), c.text);
    const SessionUpdate update{std::string(c.session_id), parse(c.state)};
    EXPECT_EQ(*update.text, c.text);
  }
}

TEST(SimpleSessionManager, JoinCreatesAnEmptySessionOnceAndSendsNothing) {
  SimpleSessionManager manager;
  auto receiver = manager.subscribe();
  // The first join returns an empty object. The second join must return the patched state rather
  // than reset it, which leaves the publish as the only update sent.
  EXPECT_EQ(manager.join_session("room"), Json::object());
  manager.publish("room", "a", 1);
  EXPECT_EQ(manager.join_session("room"), parse(R"({"a":1})"));
  EXPECT_EQ(manager.get_state("room"), parse(R"({"a":1})"));
  EXPECT_EQ(drain(receiver).size(), 1u);  // the patch only
}

TEST(SimpleSessionManager, EveryPatchBroadcastsTheWholeSortedState) {
  SimpleSessionManager manager;
  manager.join_session("room");
  manager.join_session("other");
  auto first = manager.subscribe();
  auto second = manager.subscribe();

  // A publish replaces the whole value at a key, so b goes from an object to false. Each update
  // carries only its own session's state, so the "other" update holds none of room's keys, and
  // "a.b" stays one flat key.
  manager.publish("room", "b", parse(R"({"y":2,"x":1})"));
  manager.publish("room", "B", nullptr);
  manager.publish("other", "a.b", "x");
  manager.publish("room", "a", 3);
  manager.publish("room", "b", false);

  const std::vector<std::string_view> expected = {
      R"({"sessionId":"room","state":{"b":{"x":1,"y":2}},"type":"state_update"})",
      R"({"sessionId":"room","state":{"B":null,"b":{"x":1,"y":2}},"type":"state_update"})",
      R"({"sessionId":"other","state":{"a.b":"x"},"type":"state_update"})",
      R"({"sessionId":"room","state":{"B":null,"a":3,"b":{"x":1,"y":2}},"type":"state_update"})",
      R"({"sessionId":"room","state":{"B":null,"a":3,"b":false},"type":"state_update"})",
  };
  const auto updates = drain(first);
  ASSERT_EQ(updates.size(), expected.size());
  for (std::size_t i = 0; i < updates.size(); ++i) EXPECT_EQ(*updates[i]->text, expected[i]);
  // Both receivers hold the very same update and text.
  const auto again = drain(second);
  ASSERT_EQ(again.size(), updates.size());
  for (std::size_t i = 0; i < updates.size(); ++i) EXPECT_EQ(again[i], updates[i]);
  EXPECT_EQ(updates.back()->session_id, "room");
  // The last broadcast text must match what state_update_text gives for the state get_state
  // returns now.
  EXPECT_EQ(*updates.back()->text, state_update_text("room", manager.get_state("room")));
}

TEST(SimpleSessionManager, PatchOfAnUnjoinedSessionIsDropped) {
  SimpleSessionManager manager;
  auto receiver = manager.subscribe();
  // Publishing to an id nobody joined neither sends an update nor creates the session, so both
  // get_state and a later join still see an empty object.
  manager.publish("ghost", "a", 1);
  EXPECT_TRUE(drain(receiver).empty());
  EXPECT_EQ(manager.get_state("ghost"), Json::object());
  EXPECT_EQ(manager.join_session("ghost"), Json::object());
}

TEST(SimpleSessionManager, PatchesWithoutSubscribersStillChangeTheState) {
  SimpleSessionManager manager;
  manager.join_session("");
  // An empty session id and an empty key are handled as ordinary values.
  manager.publish("", "", "v");
  EXPECT_EQ(manager.get_state(""), parse(R"({"":"v"})"));
  // A late subscriber sees nothing from before it subscribed.
  auto receiver = manager.subscribe();
  EXPECT_TRUE(drain(receiver).empty());
}

TEST(SimpleSessionManager, LaggedSubscriberLosesTheOldestUpdates) {
  SimpleSessionManager manager;
  manager.join_session("room");
  auto receiver = manager.subscribe();
  // The expected last text, n=1004, equals sent-1, which holds only if kUpdateCapacity is 1000.
  const std::size_t sent = SimpleSessionManager::kUpdateCapacity + 5;
  for (std::size_t i = 0; i < sent; ++i) manager.publish("room", "n", i);

  // After an overflow, the first try_recv reports lagged instead of returning an update. The
  // receiver then resumes at the oldest update still held, n=5, because updates 0 to 4 were
  // overwritten.
  auto first = receiver.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), platform::ChannelErrc::lagged);
  const auto held = drain(receiver);
  ASSERT_EQ(held.size(), SimpleSessionManager::kUpdateCapacity);
  EXPECT_EQ(*held.front()->text, R"({"sessionId":"room","state":{"n":5},"type":"state_update"})");
  EXPECT_EQ(*held.back()->text, R"({"sessionId":"room","state":{"n":1004},"type":"state_update"})");
}

// Threads join each new id at the same moment and patch it at once: every patch must land
// in the one session that all joins returned, none in a session replaced by a later join.
TEST(SimpleSessionManager, ConcurrentJoinsOfOneIdShareOneSession) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  SimpleSessionManager manager;
  // The barrier releases all eight threads onto each round's fresh id together, so creation of
  // that id is contested every round.
  std::barrier start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          const std::string id = "room " + std::to_string(round);
          start.arrive_and_wait();
          manager.join_session(id);
          // Each thread publishes under its own key t. If every join shares one session, that
          // session ends the round with kThreads keys.
          manager.publish(id, std::to_string(t), round);
        }
      });
    }
  }
  // Leaving the block above joins every jthread before these checks run. A count below eight means
  // a patch landed in a session that a later join replaced.
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(manager.get_state("room " + std::to_string(round)).size(), static_cast<std::size_t>(kThreads))
        << "round " << round;
  }
}

}  // namespace
}  // namespace synchronizer_node::node
