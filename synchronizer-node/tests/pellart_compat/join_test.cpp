/*
 * Exercises the JOIN path through the test World: parsing join arguments, turning ticks per second
 * into a tick period, reading and requesting a validator snapshot record, and the SYNC reply, RECV
 * broadcast and log lines a join produces. A join on an unknown key creates the island, and only
 * that creating join may seed it from the validator. The join then replaces the joiner's client
 * record and appends a users entry stamped with the island clock and next seq. It sends that entry
 * to the other synced clients and answers the joiner with a SYNC carrying either the whole log or
 * only the entries after the snapshot seq.
 */
#include "synchronizer_node/pellart_compat/join.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "pellart_test_support.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node::pellart_compat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Connection;
using testing::leveled;
using testing::MockValidator;
using testing::World;

using Texts = std::vector<std::string>;

// The timeline is random per island, so tests read it back to build the expected SYNC text.
std::string timeline_of(World& world, std::string_view key) {
  std::string timeline;
  world.inspect(key, [&](PellartIsland& island) { timeline = island.timeline; });
  return timeline;
}

TEST(JoinArgs, MembersOfAnotherFormCountAsAbsent) {
  struct Case {
    const char* args;
    std::string tove;
    json flags;
    std::optional<std::string> user;
    std::optional<std::uint64_t> tick_ms;
  };
  // user is kept as re-serialized JSON text with sorted keys, and a JSON null counts as a user
  // given. Args that are not an object, a tove that is not a string, and ticks that are not an
  // object holding a numeric tps all fall back to defaults. Flags are taken as whatever JSON value
  // is sent, null included, and a tps given at top level is not read.
  const Case cases[] = {
      {R"({"user":"ann"})", "", json::object(), R"("ann")", std::nullopt},
      {R"({"user":null})", "", json::object(), "null", std::nullopt},
      {R"({"user":{"b":1,"a":0.5}})", "", json::object(), R"({"a":0.5,"b":1})", std::nullopt},
      {"{}", "", json::object(), std::nullopt, std::nullopt},
      {R"("ann")", "", json::object(), std::nullopt, std::nullopt},
      {"null", "", json::object(), std::nullopt, std::nullopt},
      {R"({"tove":5,"flags":7})", "", 7, std::nullopt, std::nullopt},
      {R"({"tove":"t","flags":null})", "t", nullptr, std::nullopt, std::nullopt},
      {R"({"ticks":{"tps":20}})", "", json::object(), std::nullopt, 50},
      {R"({"ticks":{"tps":"20"}})", "", json::object(), std::nullopt, std::nullopt},
      {R"({"ticks":20,"tps":20})", "", json::object(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const JoinArgs join = read_join_args(json::parse(c.args));
    EXPECT_EQ(join.tove, c.tove) << c.args;
    EXPECT_EQ(join.flags, c.flags) << c.args;
    EXPECT_EQ(join.user, c.user) << c.args;
    EXPECT_EQ(join.tick_ms, c.tick_ms) << c.args;
  }
}

TEST(JoinArgs, TickPeriodFromTicksPerSecond) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    json tps;
    std::optional<std::uint64_t> tick_ms;
  };
  // The period is 1000 / tps in whole ms, held to at least 1 and at most the uint64 maximum: 3
  // gives 333, 1001 and 2000.5 give 1, 1e-16 gives exactly 1e19 which still fits, while 1e-17
  // would give 1e20 and clamps. Zero, negative and non-numeric rates give no period.
  const Case cases[] = {
      {20, 50},     {3, 333},    {0.5, 2000},     {1000, 1},      {1001, 1},
      {2000.5, 1},  {1e300, 1},  {1e-300, kMax},  {1e-17, kMax},
      {1e-16, 10000000000000000000u},  {0, std::nullopt},
      {-5, std::nullopt}, {0.0, std::nullopt}, {"20", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tick_ms_for_tps(c.tps), c.tick_ms) << c.tps;
}

TEST(SeedAnswer, AdoptsOnlyAUrlWithAPositiveTime) {
  struct Case {
    const char* body;
    std::optional<SeedRecord> record;
  };
  // A record needs a data object with a non-empty string snapshot_url and a numeric snapshot_time
  // above zero. snapshot_seq is optional and only a non-negative integer counts, reduced to 32
  // bits, so 4294967297 becomes 1 while -3 and 2.0 become 0.
  const Case cases[] = {
      {R"({"data":{"snapshot_url":"u","snapshot_seq":7,"snapshot_time":12.5}})",
       SeedRecord{"u", 7, 12.5}},
      {R"({"data":{"snapshot_url":"u","snapshot_time":3}})", SeedRecord{"u", 0, 3.0}},
      {R"({"data":{"snapshot_url":"u","snapshot_seq":4294967297,"snapshot_time":1}})",
       SeedRecord{"u", 1, 1.0}},
      {R"({"data":{"snapshot_url":"u","snapshot_seq":-3,"snapshot_time":1}})",
       SeedRecord{"u", 0, 1.0}},
      {R"({"data":{"snapshot_url":"u","snapshot_seq":2.0,"snapshot_time":1}})",
       SeedRecord{"u", 0, 1.0}},
      {R"({"data":{"snapshot_url":"u","snapshot_seq":7,"snapshot_time":0}})", std::nullopt},
      {R"({"data":{"snapshot_url":"","snapshot_seq":7,"snapshot_time":5}})", std::nullopt},
      {R"({"data":{"snapshot_url":5,"snapshot_time":5}})", std::nullopt},
      {R"({"data":{"snapshot_url":"u","snapshot_time":"5"}})", std::nullopt},
      {R"({"data":{"snapshot_url":"u"}})", std::nullopt},
      {R"({"data":"u"})", std::nullopt},
      {R"({"snapshot_url":"u","snapshot_time":5})", std::nullopt},
      {R"([{"data":{}}])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SeedRecord> record = read_seed_answer(c.body);
    ASSERT_EQ(record.has_value(), c.record.has_value()) << c.body;
    if (!record) continue;
    EXPECT_EQ(record->url, c.record->url) << c.body;
    EXPECT_EQ(record->seq, c.record->seq) << c.body;
    EXPECT_EQ(record->time, c.record->time) << c.body;
  }
}

TEST(SeedUrl, TheKeyIsOneEncodedPathSegment) {
  struct Case {
    const char* validator;
    const char* key;
    const char* url;
  };
  // The key is percent-encoded as a single segment: slash, space, ? and # are escaped, and a key
  // that is exactly . or .. has its dots escaped, while dots inside a longer key stay as they are.
  // The base is used untouched, so a trailing slash doubles, and an empty key leaves the path
  // ending in a slash.
  const Case cases[] = {
      {"http://v:1", "room", "http://v:1/api/v1/pellart/snapshot/room"},
      {"http://v:1", "a/../b c", "http://v:1/api/v1/pellart/snapshot/a%2F..%2Fb%20c"},
      {"http://v:1", "..", "http://v:1/api/v1/pellart/snapshot/%2E%2E"},
      {"http://v:1", ".", "http://v:1/api/v1/pellart/snapshot/%2E"},
      {"http://v:1", "?x#y", "http://v:1/api/v1/pellart/snapshot/%3Fx%23y"},
      {"http://v:1", "", "http://v:1/api/v1/pellart/snapshot/"},
      {"http://v:1/", "\xc3\xbc", "http://v:1//api/v1/pellart/snapshot/%C3%BC"},
  };
  for (const Case& c : cases) EXPECT_EQ(seed_url(c.validator, c.key), c.url) << c.key;
}

TEST(PellartJoin, FirstAndSecondJoinerOfAFreshIsland) {
  World world;
  Connection ann("10.0.0.1", 5001), bob("10.0.0.2", 5002);
  platform::log::CapturedLog log;
  // A JOIN on an unknown key creates the island, so ann's users entry is the first in the log.
  const Texts ann_sync = world.message(ann, "room", R"({"action":"JOIN","args":{"user":"ann"}})");
  const std::string timeline = timeline_of(world, "room");
  const std::string ann_entry =
      R"([0.0,4294967281,{"active":1,"joined":["ann"],"total":1,"what":"users"}])";
  // With no snapshot the SYNC's seq is the island's starting value, one below the first entry, and
  // its time is the clock at the join.
  EXPECT_EQ(ann_sync,
            Texts{R"({"action":"SYNC","args":{"flags":{},"messages":[)" + ann_entry +
                  R"(],"reflector":"brenvoskel:sync-1","seq":4294967280,"time":0.0,"timeline":")" +
                  timeline + R"(","tove":"","url":""},"id":"room"})"});
  EXPECT_TRUE(ann.take().empty()) << "no RECV of one's own join";
  // The SYNC line is logged before the JOIN line, and the user field shows the user's JSON text.
  EXPECT_EQ(leveled(log),
            (Texts{"INFO PELLART SYNC: session=room NO_SNAPSHOT msgs_in_log=1 island_seq=4294967281",
                   R"(INFO PELLART JOIN: session=room peer=10.0.0.1:5001 user="\"ann\"" clients=1 msgs_in_log=1)"}));

  // After 250 ms the clock reads 250.0, which stamps bob's entry.
  world.clock.advance(250ms);
  const Texts bob_sync = world.message(bob, "room", R"({"action":"JOIN","args":{"user":"bob"}})");
  const std::string bob_entry =
      R"([250.0,4294967282,{"active":2,"joined":["bob"],"total":2,"what":"users"}])";
  // ann, already synced, gets bob's entry as a RECV, while bob finds it only in his SYNC.
  EXPECT_EQ(ann.take(), Texts{R"({"action":"RECV","args":)" + bob_entry + R"(,"id":"room"})"});
  EXPECT_TRUE(bob.take().empty());
  ASSERT_EQ(bob_sync.size(), 1u);
  EXPECT_NE(bob_sync[0].find(R"("messages":[)" + ann_entry + "," + bob_entry + "]"),
            std::string::npos)
      << bob_sync[0];
  // Without a snapshot the SYNC seq stays at the starting value even though the island's seq has
  // moved on.
  EXPECT_NE(bob_sync[0].find(R"("seq":4294967280,"time":250.0,)"), std::string::npos);
}

TEST(PellartJoin, AClientWhoseConnectionClosedIsDroppedBeforeTheCount) {
  World world;
  Connection ann("10.0.0.1"), bob("10.0.0.2"), carol("10.0.0.3");
  world.message(ann, "room", R"({"action":"JOIN","args":{"user":"ann"}})");
  world.message(bob, "room", R"({"action":"JOIN","args":{"user":"bob"}})");
  // Closing ann's connection does not remove her record yet; carol's join prunes it before
  // counting.
  ann.close();
  bob.take();

  world.message(carol, "room", R"({"action":"JOIN","args":{"user":"carol"}})");
  const Texts recv = bob.take();
  ASSERT_EQ(recv.size(), 1u);
  // active and total count bob and carol only.
  EXPECT_NE(recv[0].find(R"({"active":2,"joined":["carol"],"total":2,"what":"users"})"),
            std::string::npos)
      << recv[0];
  world.inspect("room", [](PellartIsland& island) { EXPECT_EQ(island.clients.size(), 2u); });
}

TEST(PellartJoin, ToveAndFlagsComeFromTheCreatingJoinAndAnEmptyUserIsShownEmpty) {
  World world;
  Connection ann("10.0.0.1"), bob("10.0.0.2");
  world.message(ann, "room", R"({"action":"JOIN","args":{"tove":"T","flags":{"z":[1],"a":2}}})");
  platform::log::CapturedLog log;
  // bob's tove and flags are ignored because the island already exists.
  const Texts sync = world.message(bob, "room", R"({"action":"JOIN","args":{"tove":"X","flags":1}})");
  ASSERT_EQ(sync.size(), 1u);
  // flags come out re-serialized with sorted keys.
  EXPECT_EQ(sync[0].rfind(R"({"action":"SYNC","args":{"flags":{"a":2,"z":[1]},"messages":[)", 0), 0u)
      << sync[0];
  EXPECT_NE(sync[0].find(R"("tove":"T","url":""},"id":"room"})"), std::string::npos);
  // A join without a user leaves joined out of the users entry.
  EXPECT_EQ(ann.take(), Texts{R"({"action":"RECV","args":[0.0,4294967282,{"active":2,"total":2,"what":"users"}],"id":"room"})"});
  // An absent user is logged as an empty string.
  EXPECT_EQ(leveled(log).back(),
            R"(INFO PELLART JOIN: session=room peer=10.0.0.2:5000 user="" clients=2 msgs_in_log=2)");
}

TEST(PellartJoin, SyncWithASnapshotCarriesOnlyTheEntriesAfterItsSeq) {
  World world;
  Connection ann("10.0.0.1"), bob("10.0.0.2");
  world.message(ann, "room", R"({"action":"JOIN"})");
  world.inspect("room", [](PellartIsland& island) {
    // The log is replaced with entries across the 32-bit wrap plus one entry without a seq, and a
    // snapshot at 4294967290 is set up; island.seq is set to 3 so bob's users entry gets 4.
    island.messages = MessageLog();
    for (std::uint32_t seq : {4294967289u, 4294967290u, 4294967295u, 0u, 3u}) {
      island.messages.append(stamped_entry(1.0, seq, ""), seq);
    }
    island.messages.append(R"(["one"])", std::nullopt);
    island.snapshot_url = "https://snap/1";
    island.snapshot_seq = 4294967290u;
    island.snapshot_time = 77.0;
    island.seq = 3;
  });
  world.clock.advance(2s);
  platform::log::CapturedLog log;
  const Texts sync = world.message(bob, "room", R"({"action":"JOIN"})");
  const std::string timeline = timeline_of(world, "room");
  // Only entries whose seq comes after the snapshot seq go out, in log order: 4294967295, 0, 3 and
  // the new 4. 4294967289, the snapshot's own 4294967290 and the seqless entry are left out. An
  // empty payload makes stamped_entry a two-element array. The SYNC seq becomes the snapshot seq
  // and the snapshot fields are added.
  EXPECT_EQ(sync, Texts{R"({"action":"SYNC","args":{"flags":{},"messages":[[1.0,4294967295],[1.0,0],[1.0,3],)"
                        R"([2000.0,4,{"active":2,"total":2,"what":"users"}]],"reflector":"brenvoskel:sync-1",)"
                        R"("seq":4294967290,"snapshotSeq":4294967290,"snapshotTime":77.0,"time":2000.0,)"
                        R"("timeline":")" + timeline + R"(","tove":"","url":"https://snap/1"},"id":"room"})"});
  // delta_msgs counts the four entries sent, and island_seq is the value after bob's join.
  EXPECT_EQ(leveled(log).front(),
            "INFO PELLART SYNC: session=room SNAPSHOT snap_seq=4294967290 delta_msgs=4 island_seq=4");

  // Without a snapshot URL the whole log goes out, the one-element entry included.
  world.inspect("room", [](PellartIsland& island) { island.snapshot_url.clear(); });
  Connection cid("10.0.0.3");
  const Texts all = world.message(cid, "room", R"({"action":"JOIN"})");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find(R"([1.0,4294967289],[1.0,4294967290],[1.0,4294967295],[1.0,0],[1.0,3],["one"],)"),
            std::string::npos);
  // With the URL cleared the SYNC seq returns to the starting value even though snapshot_seq is
  // still set.
  EXPECT_NE(all[0].find(R"("seq":4294967280,"time")"), std::string::npos);
}

TEST(PellartJoin, AFullLogStaysFullWithTheUsersEntryLast) {
  World world;
  Connection ann("10.0.0.1"), bob("10.0.0.2");
  world.message(ann, "room", R"({"action":"JOIN"})");
  world.inspect("room", [](PellartIsland& island) {
    // Appending the cap's worth after ann's users entry pushes that entry out, leaving seqs 0
    // upward.
    for (std::uint32_t seq = 0; seq < kMaxLoggedMessages; ++seq) {
      island.messages.append(stamped_entry(0.0, seq, ""), seq);
    }
  });
  // bob's users entry is the one beyond the cap, so seq 0 is dropped and the log starts at seq 1.
  world.message(bob, "room", R"({"action":"JOIN"})");
  world.inspect("room", [](PellartIsland& island) {
    EXPECT_EQ(island.messages.size(), kMaxLoggedMessages);
    EXPECT_EQ(island.messages[0].text, "[0.0,1]");
    EXPECT_EQ(island.messages.back().text,
              R"([0.0,4294967282,{"active":2,"total":2,"what":"users"}])");
  });
}

TEST(PellartJoin, ASecondJoinOnOneConnectionReplacesItsRecordAndIsLoggedAgain) {
  World world;
  Connection ann;
  world.message(ann, "room", R"({"action":"JOIN","args":{"user":"a1"}})");
  // The second join takes the next seq and reports one active client, since the earlier record of
  // the same connection is replaced rather than added.
  const Texts again = world.message(ann, "room", R"({"action":"JOIN","args":{"user":"a2"}})");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find(R"([0.0,4294967282,{"active":1,"joined":["a2"],"total":1,"what":"users"}])"),
            std::string::npos);
  // No RECV reaches ann for her own second join.
  EXPECT_TRUE(ann.take().empty());
  world.inspect("room", [](PellartIsland& island) {
    ASSERT_EQ(island.clients.size(), 1u);
    EXPECT_EQ(island.clients[0].user, std::optional<std::string>(R"("a2")"));
    EXPECT_TRUE(island.clients[0].synced);
  });
}

TEST(PellartJoin, TheJoinersRateReachesOnlyATickTaskStartedLater) {
  World world;
  Connection ann("10.0.0.1"), bob("10.0.0.2");
  // The first join starts a tick task and raises tick_signal.
  world.message(ann, "room", R"({"action":"JOIN"})");
  std::uint64_t first_generation = 0;
  world.inspect("room", [&](PellartIsland& island) {
    EXPECT_TRUE(island.tick_signal);
    first_generation = island.tick_generation;
  });
  // A later joiner's rate changes tick_ms at once, but the running task keeps its generation.
  world.message(bob, "room", R"({"action":"JOIN","args":{"ticks":{"tps":20}}})");
  world.inspect("room", [&](PellartIsland& island) {
    EXPECT_EQ(island.tick_ms, 50u);
    EXPECT_EQ(island.tick_generation, first_generation) << "the running task is kept";
  });
  // After the TICKS message the next JOIN starts a new task one generation higher, and since that
  // JOIN names no rate, tick_ms stays at 100.
  world.message(bob, "room", R"({"action":"TICKS","args":{"tick":100}})");
  world.message(bob, "room", R"({"action":"JOIN"})");
  world.inspect("room", [&](PellartIsland& island) {
    EXPECT_TRUE(island.tick_signal);
    EXPECT_EQ(island.tick_generation, first_generation + 1);
    EXPECT_EQ(island.tick_ms, 100u);
  });
}

// One validator response and the outcome expect_seed checks for it.
struct SeedCase {
  unsigned status;
  std::string_view body;
  bool adopted;
  Texts lines;  // logged before the SYNC line
};

// Runs two joins against a mock validator answering with the case's status, body and delay, then
// checks the single request, the log lines and the SYNC.
void expect_seed(const SeedCase& c, std::string_view ip,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  World world;
  MockValidator validator(world.ctx, ip, {c.status, std::string(c.body), delay});
  Connection ann("10.0.0.1"), bob("10.0.0.2");
  platform::log::CapturedLog log;
  // The key needs escaping, so the request target shows the path is built as seed_url builds it.
  const Texts sync =
      world.message(ann, "a/../b c", R"({"action":"JOIN"})", validator.url());
  ASSERT_EQ(validator.requests.size(), 1u);
  EXPECT_EQ(validator.requests[0].method, "GET");
  EXPECT_EQ(validator.requests[0].target, "/api/v1/pellart/snapshot/a%2F..%2Fb%20c");
  ASSERT_EQ(sync.size(), 1u);
  Texts lines = leveled(log);
  // Every case logs its own lines first and then exactly two more, the SYNC and JOIN lines, which
  // the resize cuts off.
  ASSERT_EQ(lines.size(), c.lines.size() + 2) << c.body;
  lines.resize(c.lines.size());
  EXPECT_EQ(lines, c.lines) << c.body;
  if (c.adopted) {
    // An adopted record sets the island seq to the snapshot seq, so the users entry gets 8, while
    // the clock stays at 0.0 rather than taking the snapshot time.
    EXPECT_NE(sync[0].find(R"("messages":[[0.0,8,{"active":1,"total":1,"what":"users"}]],)"
                           R"("reflector":"brenvoskel:sync-1","seq":7,"snapshotSeq":7,)"
                           R"("snapshotTime":12.5,"time":0.0,)"),
              std::string::npos)
        << sync[0];
    EXPECT_NE(sync[0].find(R"("url":"https://snapshots.example/room/1"})"), std::string::npos);
  } else {
    EXPECT_NE(sync[0].find(R"("seq":4294967280,"time":0.0,)"), std::string::npos) << sync[0];
    EXPECT_NE(sync[0].find(R"("url":""})"), std::string::npos);
  }
  // An island that exists is never seeded again, even when its first seed failed.
  world.message(bob, "a/../b c", R"({"action":"JOIN"})", validator.url());
  // The second join finds the island existing and sends no request.
  EXPECT_EQ(validator.requests.size(), 1u);
}

TEST(SeedFromValidator, AdoptsAUsableRecordAndIgnoresEverythingElse) {
  const std::string record =
      R"({"data":{"snapshot_url":"https://snapshots.example/room/1","snapshot_seq":7,"snapshot_time":12.5}})";
  // Both 200 and 203 are adopted. 404 and 500 log that no metadata exists, while a 200 with an
  // unusable body logs nothing before SYNC.
  const SeedCase cases[] = {
      {200, record, true,
       {"INFO PELLART JOIN: Seeded island from validator snapshot: session=a/../b c "
        "url=https://snapshots.example/room/1 seq=7"}},
      {203, record, true,
       {"INFO PELLART JOIN: Seeded island from validator snapshot: session=a/../b c "
        "url=https://snapshots.example/room/1 seq=7"}},
      {404, record, false, {"DEBUG No validator snapshot metadata for session a/../b c"}},
      {500, "{}", false, {"DEBUG No validator snapshot metadata for session a/../b c"}},
      {200, "not json", false, {}},
      {200, R"({"data":{"snapshot_url":"u","snapshot_time":0}})", false, {}},
      {200, R"({"data":null})", false, {}},
  };
  for (const SeedCase& c : cases) expect_seed(c, "127.0.0.31");
}

TEST(SeedFromValidator, ASlowValidatorIsGivenUpAfterThreeSeconds) {
  const std::string record =
      R"({"data":{"snapshot_url":"https://snapshots.example/room/1","snapshot_seq":7,"snapshot_time":12.5}})";
  // A 3.5 s delay passes the three-second limit, so even a usable record is dropped and logged as
  // missing.
  expect_seed({200, record, false, {"DEBUG No validator snapshot metadata for session a/../b c"}},
              "127.0.0.32", 3500ms);
}

TEST(SeedFromValidator, AnUnreachableValidatorLeavesTheIslandUnseeded) {
  World world;
  Connection ann;
  platform::log::CapturedLog log;
  // Nothing listens on port 1 of this address, so the connection is refused at once.
  const Texts sync = world.message(ann, "room", R"({"action":"JOIN"})", "http://127.0.0.33:1");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_NE(sync[0].find(R"("url":""})"), std::string::npos);
  // A refused connection is reported the same way as a missing record.
  EXPECT_EQ(leveled(log).front(), "DEBUG No validator snapshot metadata for session room");
}

}  // namespace
}  // namespace synchronizer_node::pellart_compat
