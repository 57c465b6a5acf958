/*
 * Tests the SNAP helpers. read_snap_args builds SnapArgs from any JSON value and falls back to a
 * default for each member whose type does not fit. snapshot_record_body and plain_decimal write a
 * record and numbers in fixed text forms. accept_snapshot changes an island only for a strictly
 * newer snapshot time, then trims the island's message log from the snapshot's seq.
 */
#include "synchronizer_node/pellart_compat/snap.hpp"

#include <gtest/gtest.h>

#include "pellart_test_support.hpp"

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
  // The defaults are time -1.0, seq 0, an empty url and hash "?". A float seq such as 5.0, a
  // negative seq, a string time, a numeric url and a null hash each take their default, and an
  // array or null gives every default. A seq of 4294967297 comes back as 1, not as the default.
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
  // The quote in the session id is escaped, keys come out sorted, the unset hash is written as
  // "?", and the whole time 1234 keeps a fraction as 1234.0.
  EXPECT_EQ(snapshot_record_body("r\"1", snap),
            R"({"session_id":"r\"1","snapshot_hash":"?","snapshot_seq":4294967295,)"
            R"("snapshot_time":1234.0,"snapshot_url":"https://x/y"})");
}

TEST(PlainDecimal, ShortestDigitsWithoutExponentOrNeedlessFraction) {
  struct Case {
    double value;
    const char* text;
  };
  // No exponent appears even for 1e21 or 1.5e-7, and a zero fraction is dropped, unlike the record
  // body's 1234.0.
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
  // seq runs from 4294967290 through the uint32 wrap to 10, which gives 17 stamped entries after
  // the unsequenced "[x]", 18 in all.
  for (std::uint32_t seq = 4294967290u; seq != 11; ++seq) {
    island.messages.append(stamped_entry(1.0, seq, ""), seq);
  }
  SnapArgs snap;
  EXPECT_FALSE(accept_snapshot(island, snap)) << "a SNAP without time is never newer";

  snap.time = 0.0;
  snap.seq = 5;
  snap.url = "u";
  // Trimming from seq 5 keeps "[x]" and seqs 5 to 10, 7 entries, and the six seqs before the wrap
  // count as older. The returned 7 is the log's new size, as the later size() check confirms.
  EXPECT_EQ(accept_snapshot(island, snap), std::optional<std::size_t>(7));
  EXPECT_EQ(island.snapshot_url, "u");
  EXPECT_EQ(island.snapshot_time, 0.0);
  EXPECT_EQ(island.snapshot_seq, 5u);
  EXPECT_EQ(island.seq, kInitialSeq) << "SNAP leaves the running seq alone";
  EXPECT_EQ(island.messages[0].text, "[x]");
  EXPECT_EQ(island.messages[1].seq, std::optional<std::uint32_t>(5));

  SnapArgs same = snap;
  same.seq = 9;
  // The same time 0.0 is not newer, nor is -0.5, so neither call changes the stored seq or the
  // log.
  EXPECT_FALSE(accept_snapshot(island, same));
  same.time = -0.5;
  EXPECT_FALSE(accept_snapshot(island, same));
  EXPECT_EQ(island.snapshot_seq, 5u);
  EXPECT_EQ(island.messages.size(), 7u);

  SnapArgs without_url;
  without_url.time = 10.0;
  without_url.seq = 8;
  // A newer snapshot without a url clears the stored one, and trimming from seq 8 leaves "[x]"
  // plus seqs 8, 9 and 10.
  EXPECT_EQ(accept_snapshot(island, without_url), std::optional<std::size_t>(4));
  EXPECT_EQ(island.snapshot_url, "");
}

}  // namespace
}  // namespace synchronizer_node::pellart_compat
