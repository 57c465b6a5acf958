#include "synchronizer_node/pellart_compat/snap.hpp"

#include <gtest/gtest.h>

#include "pellart_test_support.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node::pellart_compat {
namespace {

using nlohmann::json;

TEST(SnapArgs, MembersOfAnotherFormTakeTheirDefaults) {
  struct Case {
    const char* args;
    double time;
    std::uint32_t seq;
    std::string url, hash;
  };
  const Case cases[] = {
      {R"({"time":12,"seq":7,"url":"u","hash":"h"})", 12.0, 7, "u", "h"},
      {R"({"time":1.5,"seq":4294967297})", 1.5, 1, "", "?"},
      {R"({"seq":5.0})", -1.0, 0, "", "?"},
      {R"({"seq":-5,"time":"3","url":3,"hash":null})", -1.0, 0, "", "?"},
      {R"([1,2])", -1.0, 0, "", "?"},
      {"null", -1.0, 0, "", "?"},
  };
  for (const Case& c : cases) {
    const SnapArgs snap = read_snap_args(json::parse(c.args));
    EXPECT_EQ(snap.time, c.time) << c.args;
    EXPECT_EQ(snap.seq, c.seq) << c.args;
    EXPECT_EQ(snap.url, c.url) << c.args;
    EXPECT_EQ(snap.hash, c.hash) << c.args;
  }
}

TEST(SnapRecord, BodyHasSortedKeysAndATimeWithAFraction) {
  SnapArgs snap;
  snap.time = 1234.0;
  snap.seq = 4294967295u;
  snap.url = "https://x/y";
  EXPECT_EQ(snapshot_record_body("r\"1", snap),
            R"({"session_id":"r\"1","snapshot_hash":"?","snapshot_seq":4294967295,)"
            R"("snapshot_time":1234.0,"snapshot_url":"https://x/y"})");
}

TEST(PlainDecimal, ShortestDigitsWithoutExponentOrNeedlessFraction) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1234.0, "1234"}, {1234.5, "1234.5"}, {0.0, "0"},       {-1.0, "-1"},
      {0.1, "0.1"},     {1.5e-7, "0.00000015"}, {1e21, "1000000000000000000000"},
      {123456.789, "123456.789"}, {-0.25, "-0.25"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text) << c.value;
}

TEST(AcceptSnapshot, OnlyANewerTimeIsAcceptedAndTrimsTheLogFromItsSeq) {
  PellartIsland island("room", "", json::object(), TimePoint{});
  island.messages.append("[x]", std::nullopt);
  for (std::uint32_t seq = 4294967290u; seq != 11; ++seq) {
    island.messages.append(stamped_entry(1.0, seq, ""), seq);
  }
  SnapArgs snap;
  EXPECT_FALSE(accept_snapshot(island, snap)) << "a SNAP without time is never newer";

  snap.time = 0.0;
  snap.seq = 5;
  snap.url = "u";
  EXPECT_EQ(accept_snapshot(island, snap), std::optional<std::size_t>(7));
  EXPECT_EQ(island.snapshot_url, "u");
  EXPECT_EQ(island.snapshot_time, 0.0);
  EXPECT_EQ(island.snapshot_seq, 5u);
  EXPECT_EQ(island.seq, kInitialSeq) << "SNAP leaves the running seq alone";
  EXPECT_EQ(island.messages[0].text, "[x]");
  EXPECT_EQ(island.messages[1].seq, std::optional<std::uint32_t>(5));

  SnapArgs same = snap;
  same.seq = 9;
  EXPECT_FALSE(accept_snapshot(island, same));
  same.time = -0.5;
  EXPECT_FALSE(accept_snapshot(island, same));
  EXPECT_EQ(island.snapshot_seq, 5u);
  EXPECT_EQ(island.messages.size(), 7u);

  SnapArgs without_url;
  without_url.time = 10.0;
  without_url.seq = 8;
  EXPECT_EQ(accept_snapshot(island, without_url), std::optional<std::size_t>(4));
  EXPECT_EQ(island.snapshot_url, "");
}

using testing::Connection;
using testing::leveled;
using testing::MockValidator;
using testing::World;
using Texts = std::vector<std::string>;

constexpr const char* kSnap =
    R"({"action":"SNAP","args":{"time":1234.0,"seq":4294967282,"url":"https://snapshots.example/a-rather-long-path/that-goes-on-and-on/1234","hash":"h1"}})";
constexpr const char* kAccepted =
    "INFO PELLART SNAP ACCEPTED: session=island-k "
    "url=https://snapshots.example/a-rather-long-path/that-goes-on-an time=1234 seq=4294967282 "
    "hash=h1 msgs_trimmed_to=1";

// Joins two clients to "island-key", then sends kSnap to `validator_url`.
void snap_after_two_joins(World& world, const std::string& validator_url) {
  Connection ann("10.0.0.1"), bob("10.0.0.2");
  world.message(ann, "island-key", R"({"action":"JOIN"})");
  world.message(bob, "island-key", R"({"action":"JOIN"})");
  EXPECT_TRUE(world.message(ann, "island-key", kSnap, validator_url).empty());
}

TEST(PellartSnap, AcceptedWithoutAValidatorIsStoredTrimmedAndLogged) {
  World world;
  platform::log::CapturedLog log("synchronizer_node=info");
  snap_after_two_joins(world, "");
  world.ctx.poll();
  EXPECT_EQ(testing::logged(log, "PELLART SNAP").size(), 1u);
  EXPECT_EQ(leveled(log).back(), kAccepted);
  world.inspect("island-key", [](PellartIsland& island) {
    EXPECT_EQ(island.snapshot_seq, 4294967282u);
    EXPECT_EQ(island.snapshot_time, 1234.0);
    EXPECT_EQ(island.messages.size(), 1u) << "the entry of seq 4294967282 stays";
  });
}

struct ForwardCase {
  unsigned status;
  std::string_view line;
};

void expect_forward(const ForwardCase& c, std::string_view ip) {
  World world;
  MockValidator validator(world.ctx, ip, {c.status, "not read", {}});
  platform::log::CapturedLog log("synchronizer_node=info");
  snap_after_two_joins(world, validator.url());
  world.run_until([&] { return !testing::logged(log, "SNAP FORWARD").empty(); });
  ASSERT_EQ(validator.requests.size(), 1u);
  const MockValidator::Request& request = validator.requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/pellart/snapshot");
  EXPECT_EQ(request.content_type, "application/json");
  EXPECT_EQ(request.body,
            R"({"session_id":"island-key","snapshot_hash":"h1","snapshot_seq":4294967282,)"
            R"("snapshot_time":1234.0,"snapshot_url":"https://snapshots.example/a-rather-long-path/that-goes-on-and-on/1234"})");
  Texts lines = leveled(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], kAccepted);
  EXPECT_EQ(lines.back(), c.line);
}

TEST(PellartSnap, ForwardingLogsTheValidatorsAnswer) {
  const ForwardCase cases[] = {
      {201, "INFO PELLART SNAP FORWARDED TO VALIDATOR: session=island-k"},
      {404, "WARN PELLART SNAP FORWARD FAILED: session=island-k status=404 Not Found"},
      {299, "INFO PELLART SNAP FORWARDED TO VALIDATOR: session=island-k"},
      {302, "WARN PELLART SNAP FORWARD FAILED: session=island-k status=302 Found"},
      {599,
       "WARN PELLART SNAP FORWARD FAILED: session=island-k status=599 <unknown status code>"},
  };
  for (const ForwardCase& c : cases) expect_forward(c, "127.0.0.34");
}

TEST(PellartSnap, ASlowValidatorIsGivenUpAfterFiveSeconds) {
  World world;
  MockValidator validator(world.ctx, "127.0.0.35", {200, "", std::chrono::milliseconds(5500)});
  platform::log::CapturedLog log("synchronizer_node=info");
  snap_after_two_joins(world, validator.url());
  world.run_until([&] { return !testing::logged(log, "SNAP FORWARD").empty(); });
  const Texts lines = leveled(log);
  EXPECT_EQ(lines.back().rfind("WARN PELLART SNAP FORWARD ERROR: session=island-k err=", 0), 0u)
      << lines.back();
  EXPECT_NE(lines.back().find("Timeout"), std::string::npos) << lines.back();
}

TEST(PellartSnap, AnUnreachableValidatorIsAnError) {
  World world;
  platform::log::CapturedLog log("synchronizer_node=info");
  snap_after_two_joins(world, "http://127.0.0.36:1");
  world.run_until([&] { return !testing::logged(log, "SNAP FORWARD").empty(); });
  EXPECT_EQ(leveled(log).back().rfind("WARN PELLART SNAP FORWARD ERROR: session=island-k err=", 0),
            0u);
}

TEST(PellartSnap, AnOlderRecordIsIgnoredSilently) {
  World world;
  Connection ann;
  world.message(ann, "room", R"({"action":"JOIN"})");
  world.message(ann, "room", R"({"action":"SNAP","args":{"time":5,"seq":1}})");
  platform::log::CapturedLog log;
  world.message(ann, "room", R"({"action":"SNAP","args":{"time":5,"seq":2}})");
  world.message(ann, "room", R"({"action":"SNAP","args":{"seq":3,"url":"u"}})");
  EXPECT_TRUE(log.messages().empty());
  world.inspect("room", [](PellartIsland& island) { EXPECT_EQ(island.snapshot_seq, 1u); });
}

}  // namespace
}  // namespace synchronizer_node::pellart_compat
