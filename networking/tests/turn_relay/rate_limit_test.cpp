#include "networking/turn_relay/rate_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace networking::turn_relay {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

const Instant kStart = Instant{} + 1000h;

TEST(CheckRateLimit, FixedWindow) {
  struct Step {
    std::chrono::nanoseconds at;  // after kStart
    bool allowed;
    std::uint64_t count_after;
  };
  const Step steps[] = {
      {0s, true, 1},  {1s, true, 2},   {2s, true, 3},
      {3s, false, 3}, {60s, false, 3},  // exactly one window later is still the same window
      {60s + 1ns, true, 1},               // past it: a new window, counted as its first
      {61s, true, 2}, {62s, true, 3},   {119s, false, 3},
  };
  RateLimitMap limits;
  for (const Step& step : steps) {
    EXPECT_EQ(check_rate_limit(limits, "198.51.100.7", 3, 60s, kStart + step.at), step.allowed)
        << step.at.count();
    limits.with_shared("198.51.100.7", [&](const RateLimitEntry& entry) {
      EXPECT_EQ(entry.count, step.count_after) << step.at.count();
    });
  }
  EXPECT_TRUE(check_rate_limit(limits, "203.0.113.1", 3, 60s, kStart + 119s));  // keys are apart
}

TEST(CheckRateLimit, MaximumZeroRefusesANewKeyUntilItsWindowRanOut) {
  RateLimitMap limits;
  EXPECT_FALSE(check_rate_limit(limits, "k", 0, 60s, kStart));
  EXPECT_FALSE(check_rate_limit(limits, "k", 0, 60s, kStart + 60s));
  EXPECT_TRUE(check_rate_limit(limits, "k", 0, 60s, kStart + 61s));
  EXPECT_FALSE(check_rate_limit(limits, "k", 0, 60s, kStart + 62s));
  EXPECT_EQ(limits.size(), 1u);
}

// Many threads on one key within one window: exactly the maximum get through, since each
// check holds the entry from lookup to answer.
TEST(CheckRateLimit, ConcurrentChecksOnOneKeyAllowExactlyTheMaximum) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  constexpr std::uint64_t kMax = 700;
  RateLimitMap limits;
  std::atomic<std::uint64_t> allowed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          if (check_rate_limit(limits, "shared", kMax, 60s, kStart + 1s)) ++allowed;
        }
      });
    }
  }
  EXPECT_EQ(allowed, kMax);
}

}  // namespace
}  // namespace networking::turn_relay
