#include "platform/interval_timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = IntervalTimer::Clock;

struct PeriodCase {
  std::uint64_t ms;
  Clock::duration expected;
};

class PeriodFromMs : public testing::TestWithParam<PeriodCase> {};

TEST_P(PeriodFromMs, ClampsToAtLeastOneMillisecondAndAHugeButSafeMaximum) {
  EXPECT_EQ(IntervalTimer::period_from_ms(GetParam().ms), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeriodFromMs,
    testing::Values(PeriodCase{0, 1ms}, PeriodCase{1, 1ms}, PeriodCase{200, 200ms},
                    PeriodCase{std::numeric_limits<std::uint64_t>::max(), IntervalTimer::kMaxPeriod},
                    PeriodCase{std::uint64_t{1} << 63, IntervalTimer::kMaxPeriod}));

TEST(IntervalTimer, ConstructorClampsThePeriod) {
  asio::io_context io;
  EXPECT_EQ(IntervalTimer(io.get_executor(), 0ns).period(), 1ms);
  EXPECT_EQ(IntervalTimer(io.get_executor(), -5s).period(), 1ms);
  EXPECT_EQ(IntervalTimer(io.get_executor(), 999us).period(), 1ms);
  EXPECT_EQ(IntervalTimer(io.get_executor(), 30s).period(), 30s);
  EXPECT_EQ(IntervalTimer(io.get_executor(), Clock::duration::max()).period(),
            IntervalTimer::kMaxPeriod);
}

// Held up for three and a half periods, the timer delivers the four ticks that fell
// due back to back, without waiting (they complete inside poll()), and keeps its
// schedule: the next tick is still due at first + 4 periods.
TEST(IntervalTimer, MissedTicksAreMadeUpBackToBackOnTheOriginalSchedule) {
  asio::io_context io;
  const auto period = 1h;
  const auto first = Clock::now() - 3 * period - period / 2;
  IntervalTimer timer(io.get_executor(), period, first);
  std::vector<Clock::time_point> deadlines;
  auto ticks = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      co_await timer.tick();
      deadlines.push_back(timer.deadline());
    }
  };
  asio::co_spawn(io, ticks(), asio::detached);
  io.poll();
  EXPECT_EQ(deadlines, (std::vector<Clock::time_point>{first + period, first + 2 * period,
                                                       first + 3 * period, first + 4 * period}));
  EXPECT_GT(timer.deadline(), Clock::now());
}

TEST(IntervalTimer, FirstTickIsDueAtConstruction) {
  asio::io_context io;
  const auto before = Clock::now();
  IntervalTimer timer(io.get_executor(), 1h);
  bool ticked = false;
  auto run = [&]() -> asio::awaitable<void> {
    co_await timer.tick();
    ticked = true;
  };
  asio::co_spawn(io, run(), asio::detached);
  io.poll();
  EXPECT_TRUE(ticked);
  EXPECT_GE(timer.deadline(), before + 1h);
  EXPECT_LE(timer.deadline(), Clock::now() + 1h);
}

TEST(IntervalTimer, WaitsForATickThatIsNotDueYet) {
  asio::io_context io;
  const auto start = Clock::now();
  IntervalTimer timer(io.get_executor(), 5ms, start);
  int ticks = 0;
  auto run = [&]() -> asio::awaitable<void> {
    for (; ticks < 3; ++ticks) co_await timer.tick();
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(timer.deadline(), start + 15ms);
  EXPECT_GE(Clock::now(), start + 10ms);  // the third tick was due at start + 10 ms
}

// A period of u64::MAX milliseconds must not wrap into a deadline in the past (which
// would tick in a busy loop): the next tick lies about a century ahead and the wait for
// it only ends by the stop signal.
TEST(IntervalTimer, HugePeriodNeverWrapsIntoThePast) {
  asio::io_context io;
  const auto start = Clock::now();
  IntervalTimer timer(io.get_executor(),
                      IntervalTimer::period_from_ms(std::numeric_limits<std::uint64_t>::max()), start);
  auto [stop_tx, stop] = make_signal();
  std::vector<bool> results;
  auto run = [&, &stop = stop]() -> asio::awaitable<void> {
    results.push_back(co_await timer.tick(stop));
    results.push_back(co_await timer.tick(stop));
  };
  asio::co_spawn(io, run(), asio::detached);
  io.poll();
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(timer.deadline(), start + IntervalTimer::kMaxPeriod);
  stop_tx.send();
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

struct StopCase {
  const char* name;
  bool tick_due;     // the next tick is already due when tick(stop) is called
  bool stop_before;  // the stop fired before the call
  bool expected;     // tick(stop) result
};

class TickOrStop : public testing::TestWithParam<StopCase> {};

// Without a stop, a due tick completes; a stop that fired wins even over a due tick;
// a stop during the wait ends it. A stopped wait consumes no tick.
TEST_P(TickOrStop, CompletesWithWhicheverComesFirst) {
  const StopCase& c = GetParam();
  asio::io_context io;
  const auto first = c.tick_due ? Clock::now() : Clock::now() + 24h;
  IntervalTimer timer(io.get_executor(), 1s, first);
  auto [stop_tx, stop] = make_signal();
  if (c.stop_before) stop_tx.send();
  std::optional<bool> result;
  auto run = [&, &stop = stop]() -> asio::awaitable<void> { result = co_await timer.tick(stop); };
  asio::co_spawn(io, run(), asio::detached);
  io.poll();
  if (!result) stop_tx.send();
  io.run();
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(timer.deadline(), c.expected ? first + 1s : first);
}

INSTANTIATE_TEST_SUITE_P(Cases, TickOrStop,
                         testing::Values(StopCase{"due", true, false, true},
                                         StopCase{"due_but_stopped", true, true, false},
                                         StopCase{"stopped_before_waiting", false, true, false},
                                         StopCase{"stopped_while_waiting", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform
