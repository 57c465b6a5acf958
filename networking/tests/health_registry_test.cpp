/*
 * Exercises ValidatorHealth's eligibility rules and the HealthRegistry built on them, with a
 * hand-moved clock as the registry's monotonic source. The edge table finds each rule's boundary:
 * a report younger than 60 s, at least 3 peers, a height within 20 of the median, fewer than 2
 * consecutive timeouts, and a vote within 2 views of the current view, with sums saturating at the
 * numeric tops. The registry tests cover own and unknown ids, transitions with their log lines and
 * a cooldown, network median and view, how votes and reports move heights, and concurrent first
 * votes.
 */
#include "networking/health_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "spin_barrier.hpp"
#include "test_support/captured_log.hpp"

namespace networking {
namespace {

using namespace std::chrono_literals;
using TimePoint = MonotonicClock::time_point;

// These maxima probe the saturating sums and the timeout counter.
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();

// A clock the test moves by hand; safe to read from any thread.
class HandClock {
 public:
  // The time is rebuilt from an atomic nanosecond count, so voter threads can read it while the
  // test advances it.
  TimePoint now() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
  MonotonicSource source() const {
    // The source captures this, so the clock must outlive any registry using it; each test
    // declares the clock first.
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(1000h).count()};
};

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Each case starts from a validator that passes everything (healthy report at t0 with 3 peers
// at the median height 100, no timeouts, view 0) and changes one thing.
TEST(ValidatorHealth, EachConditionAtItsEdges) {
  // The same instant HandClock starts at.
  const TimePoint t0 = TimePoint(1000h);
  struct Case {
    std::string_view name;
    std::function<void(ValidatorHealth&)> change;
    std::chrono::nanoseconds age = 0s;
    std::uint64_t median = 100;
    std::uint64_t view = 0;
    bool eligible;
  };
  const Case cases[] = {
      {"report 59.9 s old", {}, 59900ms, 100, 0, true},
      {"report 60 s old", {}, 60s, 100, 0, false},
      {"unhealthy report", [&](ValidatorHealth& h) { h.update_health(false, 3, 100, t0); }, 0s, 100,
       0, false},
      {"2 peers", [](ValidatorHealth& h) { h.peer_count = 2; }, 0s, 100, 0, false},
      {"3 peers", [](ValidatorHealth& h) { h.peer_count = 3; }, 0s, 100, 0, true},
      {"height 80 of 100", [](ValidatorHealth& h) { h.height = 80; }, 0s, 100, 0, true},
      {"height 79 of 100", [](ValidatorHealth& h) { h.height = 79; }, 0s, 100, 0, false},
      {"1 timeout", [](ValidatorHealth& h) { h.add_timeout(); }, 0s, 100, 0, true},
      {"2 timeouts",
       [](ValidatorHealth& h) {
         h.add_timeout();
         h.add_timeout();
       },
       0s, 100, 0, false},
      {"view 2, never voted", {}, 0s, 100, 2, true},
      {"view 10, last vote 8", [](ValidatorHealth& h) { h.last_vote_view = 8; }, 0s, 100, 10, true},
      {"view 10, last vote 7", [](ValidatorHealth& h) { h.last_vote_view = 7; }, 0s, 100, 10,
       false},
      // At the top of each range the sums saturate instead of wrapping to small numbers.
      {"height at the top", [](ValidatorHealth& h) { h.height = kU64Max - 5; }, 0s, kU64Max, 0,
       true},
      {"last vote view at the top", [](ValidatorHealth& h) { h.last_vote_view = kU64Max - 1; }, 0s,
       100, kU64Max, true},
      {"timeouts at the top", [](ValidatorHealth& h) { h.consecutive_timeouts = kU32Max; }, 0s, 100,
       0, false},
  };
  for (const Case& c : cases) {
    ValidatorHealth health("v", t0);
    health.update_health(true, 3, 100, t0);
    if (c.change) c.change(health);
    // check_eligibility also stores its result in eligible and the time checked in last_check, as
    // the next two lines confirm.
    EXPECT_EQ(health.check_eligibility(c.median, c.view, t0 + c.age), c.eligible) << c.name;
    EXPECT_EQ(health.eligible, c.eligible) << c.name;
    EXPECT_EQ(health.last_check, t0 + c.age) << c.name;
  }
}

TEST(ValidatorHealth, TimeoutCountStopsAtItsMaximum) {
  ValidatorHealth health("v", TimePoint{});
  health.consecutive_timeouts = kU32Max - 1;
  // add_timeout returns the new count and stops at the 32-bit maximum instead of wrapping to 0;
  // after a reset the next timeout counts 1.
  EXPECT_EQ(health.add_timeout(), kU32Max);
  EXPECT_EQ(health.add_timeout(), kU32Max);
  EXPECT_EQ(health.consecutive_timeouts.load(), kU32Max);
  health.reset_timeouts();
  EXPECT_EQ(health.add_timeout(), 1u);
}

TEST(HealthRegistry, OwnIdIsAlwaysEligibleAndUnknownIdsNever) {
  // Collects this target's lines at debug level so the tests can compare them exactly.
  platform::log::CapturedLog log("networking::health_registry=debug");
  HandClock clock;
  HealthRegistry registry("self", clock.source());
  EXPECT_TRUE(registry.is_eligible("self"));
  EXPECT_TRUE(registry.get_health_status().empty());  // no entry made for it

  registry.update_from_vote("self", 1, 1);  // an entry with 0 peers fails the peer condition
  EXPECT_TRUE(registry.is_eligible("self"));
  ASSERT_EQ(registry.get_health_status().size(), 1u);
  EXPECT_TRUE(registry.get_health_status()[0].eligible);  // never checked

  // For an unknown id, reports, timeouts and proposals make no entry; only the two is_eligible
  // calls log a line.
  EXPECT_FALSE(registry.is_eligible("stranger"));
  registry.update_health("stranger", true, 10, 100);
  registry.record_leader_timeout("stranger");
  registry.record_successful_proposal("stranger");
  EXPECT_FALSE(registry.is_eligible("stranger"));
  EXPECT_EQ(registry.get_health_status().size(), 1u);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Unknown validator stranger - not eligible",
                                      "Unknown validator stranger - not eligible"}));

  registry.register_validator("stranger");
  EXPECT_EQ(registry.get_health_status().size(), 2u);
  // Height 0 passes while no median has been set: 0 + 20 is not below it.
  registry.update_health("stranger", true, 3, 0);
  registry.register_validator("stranger");  // an existing entry is left alone
  EXPECT_TRUE(registry.is_eligible("stranger"));
}

TEST(HealthRegistry, TransitionsAndCooldownWithTheirLines) {
  platform::log::CapturedLog log("networking::health_registry=debug");
  HandClock clock;
  HealthRegistry registry("self", clock.source());
  registry.register_validator("v1");
  registry.update_health("v1", true, 5, 50);
  EXPECT_TRUE(registry.is_eligible("v1"));
  EXPECT_TRUE(log.messages().empty());  // no change, no line

  // The first timeout logs nothing; the second and third each log a marking line, since 2 is the
  // limit.
  registry.record_leader_timeout("v1");
  registry.record_leader_timeout("v1");
  registry.record_leader_timeout("v1");
  // The flag turns only at the next check.
  EXPECT_EQ(registry.get_eligible_validators(), std::vector<std::string>{"v1"});
  // This check flips the flag and logs every condition's result; only timeouts fails.
  EXPECT_FALSE(registry.is_eligible("v1"));
  EXPECT_TRUE(registry.get_eligible_validators().empty());
  // At 299 s the validator is still in cooldown. At 300 s it is out, and it stays ineligible
  // because the 300 s-old report also fails the health condition.
  clock.advance(299s);
  EXPECT_FALSE(registry.is_eligible("v1"));
  clock.advance(1s);
  EXPECT_FALSE(registry.is_eligible("v1"));  // out of cooldown: no cooldown line
  // A fresh report plus a successful proposal clears both failing conditions, so the next check
  // logs the return to eligibility.
  registry.update_health("v1", true, 5, 50);
  registry.record_successful_proposal("v1");
  EXPECT_TRUE(registry.is_eligible("v1"));

  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Validator v1 has 2 consecutive timeouts - marking INELIGIBLE",
                "Validator v1 has 3 consecutive timeouts - marking INELIGIBLE",
                "Validator v1 became INELIGIBLE: health=true peers=true height=true "
                "timeouts=false activity=true",
                "Validator v1 in cooldown period - still INELIGIBLE",
                "Validator v1 in cooldown period - still INELIGIBLE",
                "Validator v1 became ELIGIBLE again",
            }));
}

TEST(HealthRegistry, NetworkFiguresAndStaleFlags) {
  HandClock clock;
  HealthRegistry registry("self", clock.source());
  // Giving self an entry does not change the rule that it is always eligible.
  registry.register_validator("self");
  for (const char* id : {"low", "high"}) {
    registry.register_validator(id);
    registry.update_health(id, true, 4, 0);
  }
  registry.update_health("high", true, 4, 500);
  EXPECT_EQ(sorted(registry.get_eligible_validators()),
            (std::vector<std::string>{"high", "low", "self"}));

  // The median and the view apply to every later check, not to one validator.
  registry.update_median_height(500);
  registry.update_view(10);
  // 490 + 20 reaches 500, and view 9 is within 2 of 10, so high passes both.
  registry.update_from_vote("high", 9, 490);
  EXPECT_FALSE(registry.is_eligible("low"));  // 0 + 20 < 500, and no vote for 10 views
  EXPECT_TRUE(registry.is_eligible("high"));
  EXPECT_EQ(sorted(registry.get_eligible_validators()), (std::vector<std::string>{"high", "self"}));

  // Without health reports every validator loses the health condition after 60 s, but the
  // list shows the last check's flags until the next check.
  clock.advance(60s);
  EXPECT_EQ(sorted(registry.get_eligible_validators()), (std::vector<std::string>{"high", "self"}));
  // The report is now 60 s old, so this check fails health and updates the flag that the next
  // listing shows.
  EXPECT_FALSE(registry.is_eligible("high"));
  EXPECT_EQ(registry.get_eligible_validators(), std::vector<std::string>{"self"});
}

TEST(HealthRegistry, VotesRaiseTheHeightAndReportsSetIt) {
  HandClock clock;
  HealthRegistry registry("self", clock.source());
  // The first vote creates the entry; later votes only raise its height.
  registry.update_from_vote("v", 4, 30);
  registry.update_from_vote("v", 6, 20);  // lower height: kept; the view is overwritten
  auto status = registry.get_health_status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0], (ValidatorHealthStatus{"v", 30, 6, 0, 0, true, true}));
  // 40 is above 30, so the vote raises the height and sets the view.
  registry.update_from_vote("v", 2, 40);
  EXPECT_EQ(registry.get_health_status()[0].height, 40u);
  EXPECT_EQ(registry.get_health_status()[0].last_vote_view, 2u);
  registry.update_health("v", false, 7, 10);  // a report lowers it
  EXPECT_EQ(registry.get_health_status()[0],
            (ValidatorHealthStatus{"v", 10, 2, 7, 0, false, true}));
  // A validator known only through votes has no peers: its first check finds it ineligible.
  registry.update_from_vote("w", 1, 1);
  EXPECT_FALSE(registry.is_eligible("w"));
}

TEST(HealthRegistry, ConcurrentFirstVotesMakeOneEntryAtTheHighestHeight) {
  HandClock clock;
  HealthRegistry registry("self", clock.source());
  constexpr int kRounds = 500;
  // Three voters cast the first votes of a new validator together in every round.
  test_support::SpinBarrier round_start(3);
  std::vector<std::thread> voters;
  // The highest height, 9, is neither the first nor the last thread started, so a last-writer-wins
  // or first-writer-wins entry would show 5 or 7.
  for (std::uint64_t height : {5u, 9u, 7u}) {
    voters.emplace_back([&, height] {
      for (int round = 0; round < kRounds; ++round) {
        round_start.wait();
        registry.update_from_vote(std::to_string(round), 1, height);
      }
    });
  }
  for (auto& voter : voters) voter.join();
  const auto status = registry.get_health_status();
  // Exactly one entry per round's id means the concurrent creations never duplicate it.
  ASSERT_EQ(status.size(), std::size_t{kRounds});
  // Every entry keeps the highest of 5, 9 and 7, whatever order the votes landed in.
  for (const auto& entry : status) EXPECT_EQ(entry.height, 9u) << entry.validator_id;
}

}  // namespace
}  // namespace networking
