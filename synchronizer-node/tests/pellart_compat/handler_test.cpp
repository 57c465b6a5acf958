/*
 * Tests how handle_pellart_message dispatches actions, and the SEND and TICKS handlers. Most cases
 * go through World, which delivers a message from a Connection and returns its direct replies;
 * relayed RECVs are collected with take. SEND stamps array args with the island's clock time in
 * milliseconds and a seq, logs the entry, and relays it to every synced client, the sender
 * included. Other actions reply PONG, log, or are ignored, and none of them create an island. A
 * thread-pool test runs senders concurrently and checks that every client sees one gap-free seq
 * order.
 */
#include "synchronizer_node/pellart_compat/handler.hpp"

#include <future>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pellart_test_support.hpp"
#include "synchronizer_node/pellart_compat/departure.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node::pellart_compat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Connection;
using testing::leveled;
using testing::World;

using Texts = std::vector<std::string>;

std::string recv(std::string_view args) {
  // Every relay in these tests is for the island keyed "room".
  return R"({"action":"RECV","args":)" + std::string(args) + R"(,"id":"room"})";
}

TEST(PellartSend, StampsArraysOfTwoOrMoreAndConsumesASeqForEverySend) {
  World world;
  Connection ann("10.0.0.1"), bob("10.0.0.2");
  world.message(ann, "room", R"({"action":"JOIN","args":{"user":"ann"}})");
  world.message(bob, "room", R"({"action":"JOIN","args":{"user":"bob"}})");
  ann.take();
  bob.take();
  // Starting two below the uint32 maximum shows seq wrapping: the first send gets 4294967295 and
  // the next gets 0.
  world.inspect("room", [](PellartIsland& island) { island.seq = 4294967294u; });
  world.clock.advance(1234ms);

  struct Case {
    const char* message;
    const char* relayed;  // the RECV's args; null when nothing is relayed
  };
  // In arrays of two or more, the first two elements become time and seq and the rest are kept.
  // Shorter arrays are relayed and logged as they are. Objects, strings, null and missing args are
  // dropped. Every SEND still takes a seq, so six sends after 0 bring the last case to 7, with
  // keys sorted and 1e2 written as 100.0.
  const Case cases[] = {
      {R"({"action":"SEND","args":["a","b","c"]})", R"([1234.0,4294967295,"c"])"},
      {R"({"action":"SEND","args":[9.5,{"n":1}]})", "[1234.0,0]"},
      {R"({"action":"SEND","args":["only"]})", R"(["only"])"},
      {R"({"action":"SEND","args":[]})", "[]"},
      {R"({"action":"SEND","args":{"k":1}})", nullptr},
      {R"({"action":"SEND","args":"text"})", nullptr},
      {R"({"action":"SEND","args":null})", nullptr},
      {R"({"action":"SEND"})", nullptr},
      {R"({"action":"SEND","args":[0,0,{"b":1,"a":1e2},[true,-3]]})",
       R"([1234.0,7,{"a":100.0,"b":1},[true,-3]])"},
  };
  for (const Case& c : cases) {
    std::size_t logged_before = 0;
    world.inspect("room", [&](PellartIsland& island) { logged_before = island.messages.size(); });
    // SEND gets no direct reply; the sender receives its own RECV like everyone else.
    EXPECT_TRUE(world.message(bob, "room", c.message).empty()) << c.message;
    const Texts expected = c.relayed ? Texts{recv(c.relayed)} : Texts{};
    EXPECT_EQ(ann.take(), expected) << c.message;
    EXPECT_EQ(bob.take(), expected) << "the sender gets its own RECV: " << c.message;
    world.inspect("room", [&](PellartIsland& island) {
      EXPECT_EQ(island.messages.size(), logged_before + (c.relayed ? 1 : 0)) << c.message;
      if (c.relayed) {
        EXPECT_EQ(island.messages.back().text, c.relayed);
      }
    });
  }
  world.inspect("room", [](PellartIsland& island) { EXPECT_EQ(island.seq, 7u); });
}

TEST(PellartSend, UnsyncedAndClosedClientsGetNothingAndClosedOnesAreDropped) {
  // The island is built directly so clients can be placed in chosen states. A client whose last
  // PellartClient field is false receives no relays.
  PellartIsland island("room", "", json::object(), TimePoint{});
  Connection synced("10.0.0.1"), unsynced("10.0.0.2"), closed("10.0.0.3");
  island.put_client(PellartClient{synced.addr, std::nullopt, synced.tx(), true});
  island.put_client(
      PellartClient{unsynced.addr, std::nullopt, unsynced.tx(), false});
  island.put_client(PellartClient{closed.addr, std::nullopt, closed.tx(), true});
  closed.close();

  // The stamp uses the TimePoint passed in, 2500.0, and the fresh island's seq of 4294967281. The
  // closed client is removed during the relay, yet the entry is still logged.
  relay_send(island, prepare_send(json::parse(R"([1,2,"x"])")), TimePoint(2500ms));
  EXPECT_EQ(synced.take(), Texts{recv(R"([2500.0,4294967281,"x"])")});
  EXPECT_TRUE(unsynced.take().empty());
  EXPECT_EQ(island.clients.size(), 2u);
  EXPECT_EQ(island.find_client(closed.addr), nullptr);
  EXPECT_EQ(island.messages.size(), 1u) << "the entry is logged all the same";
}

boost::asio::awaitable<void> send_many(std::shared_ptr<PellartIslandRegistry> registry,
                                       Connection* connection, int sends) {
  const RelayContext relay{registry, "", ""};
  const PellartConnection from = connection->in("room");
  for (int i = 0; i < sends; ++i) {
    // The sender's port and i follow the two stamped slots, which keeps every message distinct.
    const json message = {{"action", "SEND"}, {"args", {0, 0, connection->addr.port(), i}}};
    co_await handle_pellart_message(relay, from, message);
  }
}

boost::asio::awaitable<void> join_or_leave(std::shared_ptr<PellartIslandRegistry> registry,
                                           Connection* connection, bool join) {
  const RelayContext relay{registry, "", ""};
  const PellartConnection from = connection->in("room");
  if (join) {
    const json message = {{"action", "JOIN"}};
    co_await handle_pellart_message(relay, from, message);
  } else {
    co_await remove_client(relay, from);
  }
}

TEST(PellartSend, ConcurrentSendersReachEveryClientInSeqOrder) {
  constexpr int kClients = 4, kSends = 300;
  boost::asio::thread_pool pool(4);
  // A real steady clock and a four-thread pool let handlers for different connections run in
  // parallel.
  auto registry =
      std::make_shared<PellartIslandRegistry>(std::chrono::steady_clock::now, pool.get_executor());
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kClients; ++i) {
    connections.push_back(std::make_unique<Connection>(
        std::string_view("10.0.0.1"), static_cast<unsigned short>(5000 + i)));
    // Waiting on each future makes the joins strictly ordered, so client i joins before client
    // i+1.
    boost::asio::co_spawn(pool, join_or_leave(registry, connections.back().get(), true),
                          boost::asio::use_future)
        .get();
  }
  std::vector<std::future<void>> senders;
  for (auto& connection : connections) {
    senders.push_back(boost::asio::co_spawn(pool, send_many(registry, connection.get(), kSends),
                                            boost::asio::use_future));
  }
  // Waits until all 1200 sends have finished.
  for (auto& sender : senders) sender.get();

  for (int i = 0; i < kClients; ++i) {
    std::vector<std::uint32_t> seqs;
    for (const std::string& text : connections[i]->take()) {
      seqs.push_back(json::parse(text)["args"][1].get<std::uint32_t>());
    }
    // Client i receives the 1200 sends plus kClients-1-i other texts, which is 1203 for client 0
    // and 1200 for client 3.
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kClients * kSends + kClients - 1 - i));
    for (std::size_t k = 1; k < seqs.size(); ++k) {
      // The uint32 cast lets a wrap from 4294967295 to 0 count as consecutive.
      ASSERT_EQ(seqs[k], static_cast<std::uint32_t>(seqs[k - 1] + 1)) << "client " << i;
    }
  }
  for (auto& connection : connections) {
    boost::asio::co_spawn(pool, join_or_leave(registry, connection.get(), false),
                          boost::asio::use_future)
        .get();
  }
  // Every client has departed by this point, and the last departure stops the island's tick task,
  // before pool.join waits for outstanding work.
  pool.join();
}

TEST(PellartSend, SendAndTicksWithoutAnIslandChangeNothing) {
  World world;
  Connection ann;
  // SEND, TICKS and SNAP to a key with no island return nothing and do not create one.
  EXPECT_TRUE(world.message(ann, "nowhere", R"({"action":"SEND","args":[1,2,3]})").empty());
  EXPECT_TRUE(world.message(ann, "nowhere", R"({"action":"TICKS","args":{"tick":5}})").empty());
  EXPECT_TRUE(world.message(ann, "nowhere", R"({"action":"SNAP","args":{"time":5}})").empty());
  EXPECT_EQ(world.registry->get("nowhere"), nullptr);
  EXPECT_TRUE(ann.take_all().empty());
}

TEST(PellartSend, FromAConnectionThatNeverJoinedIsRelayed) {
  World world;
  Connection ann("10.0.0.1"), stranger("10.0.0.9");
  world.message(ann, "room", R"({"action":"JOIN"})");
  ann.take();
  // The stranger never joined, so it gets no RECV, yet its message is stamped with the next seq
  // and relayed to ann.
  world.message(stranger, "room", R"({"action":"SEND","args":[0,0,"hi"]})");
  EXPECT_EQ(ann.take(), Texts{recv(R"([0.0,4294967282,"hi"])")});
  EXPECT_TRUE(stranger.take().empty());
}

TEST(PellartDispatch, RepliesAndLogLinesPerAction) {
  struct Case {
    const char* message;
    Texts replies;
    Texts lines;
  };
  // PING echoes its args re-serialized, with keys sorted and 2.50 as 2.5, while PULSE always
  // replies with an empty object. Action names are case sensitive, and an unknown name is logged
  // with control characters escaped. A non-string or missing action is ignored without a log line,
  // and SAVE, TUTTI and LOG only log.
  const Case cases[] = {
      {R"({"action":"PING"})", {R"({"action":"PONG","args":null})"}, {}},
      {R"({"action":"PING","args":{"b":1,"a":[2.50]}})",
       {R"({"action":"PONG","args":{"a":[2.5],"b":1}})"}, {}},
      {R"({"action":"PULSE","args":[1,2]})", {R"({"action":"PONG","args":{}})"}, {}},
      {R"({"action":"PULSE"})", {R"({"action":"PONG","args":{}})"}, {}},
      {R"({"action":"ping"})", {}, {"WARN Unknown Pellart action: ping"}},
      {R"({"action":"x\u001b[2Jy\nz"})", {}, {R"(WARN Unknown Pellart action: x\x1b[2Jy\nz)"}},
      {R"({"action":5})", {}, {}},
      {R"({"action":null})", {}, {}},
      {R"({"args":{"name":"room"}})", {}, {}},
      {R"({"action":"SAVE","args":1})", {}, {"DEBUG SAVE stubbed for session room-with-long-key"}},
      {R"({"action":"TUTTI"})", {}, {"DEBUG TUTTI stubbed for session room-with-long-key"}},
      {R"({"action":"LOG","args":"hi"})", {}, {R"(DEBUG Client LOG [room-with-long-key]: "hi")"}},
      {R"({"action":"LOG","args":{"b":[],"a":null}})", {},
       {R"(DEBUG Client LOG [room-with-long-key]: {"a":null,"b":[]})"}},
      {R"({"action":"LOG"})", {}, {"DEBUG Client LOG [room-with-long-key]: null"}},
  };
  for (const Case& c : cases) {
    // A fresh World for each case keeps islands and clients from carrying over.
    World world;
    Connection ann;
    platform::log::CapturedLog log;
    EXPECT_EQ(world.message(ann, "room-with-long-key", c.message), c.replies) << c.message;
    EXPECT_EQ(leveled(log), c.lines) << c.message;
    EXPECT_EQ(world.registry->get("room-with-long-key"), nullptr) << c.message;
    EXPECT_TRUE(ann.take_all().empty());
  }
}

TEST(PellartTicks, EachMemberIsAppliedOnlyInItsOwnForm) {
  struct Case {
    const char* args;
    std::uint64_t tick_ms;
    double scale;
  };
  // tick applies only as an integer above zero. scale applies as any number above zero, clamped to
  // the range 0.01 to 100. Each member is read on its own, so a bad tick still lets scale apply,
  // and non-object args change nothing.
  const Case cases[] = {
      {R"({"tick":50})", 50, 1.0},         {R"({"tick":50.0})", 200, 1.0},
      {R"({"tick":0})", 200, 1.0},         {R"({"tick":-5})", 200, 1.0},
      {R"({"scale":1000})", 200, 100.0},   {R"({"scale":0.001})", 200, 0.01},
      {R"({"scale":2})", 200, 2.0},        {R"({"scale":0.5})", 200, 0.5},
      {R"({"scale":0})", 200, 1.0},        {R"({"scale":-1})", 200, 1.0},
      {R"({"tick":"5","scale":3})", 200, 3.0}, {R"({"tick":7,"scale":"x"})", 7, 1.0},
      {R"([50])", 200, 1.0},               {"null", 200, 1.0},
  };
  for (const Case& c : cases) {
    World world;
    Connection ann;
    world.message(ann, "room", R"({"action":"JOIN"})");
    platform::log::CapturedLog log;
    world.message(ann, "room", std::string(R"({"action":"TICKS","args":)") + c.args + "}");
    // Every case starts from a period of 200 ms, so any other value means the period was set.
    const bool period_set = c.tick_ms != 200;
    world.inspect("room", [&](PellartIsland& island) {
      EXPECT_EQ(island.tick_ms, c.tick_ms) << c.args;
      EXPECT_EQ(island.scale, c.scale) << c.args;
      // Only cases that set a period clear tick_signal; a scale change alone leaves the tick task
      // running.
      EXPECT_EQ(island.tick_signal.has_value(), !period_set) << "a new period ends the ticks";
    });
    const Texts lines =
        period_set ? Texts{"INFO PELLART TICKS: session=room new tick=" +
                           std::to_string(c.tick_ms) + "ms"}
                   : Texts{};
    EXPECT_EQ(leveled(log), lines) << c.args;
  }
}

TEST(PellartTicks, APeriodIsSetAndLoggedAlsoWithoutATickTask) {
  World world;
  Connection ann;
  world.message(ann, "a-long-island-key", R"({"action":"JOIN"})");
  world.message(ann, "a-long-island-key", R"({"action":"TICKS","args":{"tick":50}})");
  platform::log::CapturedLog log;
  world.message(ann, "a-long-island-key", R"({"action":"TICKS","args":{"tick":60}})");
  // The session key is cut to its first eight characters here. The period is set and logged even
  // though the earlier TICKS had already stopped the tick task.
  EXPECT_EQ(leveled(log), Texts{"INFO PELLART TICKS: session=a-long-i new tick=60ms"});
  world.inspect("a-long-island-key", [](PellartIsland& island) {
    EXPECT_EQ(island.tick_ms, 60u);
    EXPECT_FALSE(island.tick_signal);
  });
}

}  // namespace
}  // namespace synchronizer_node::pellart_compat
