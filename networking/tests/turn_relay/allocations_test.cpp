/*
 * Tests cleanup_expired_allocations and the allocation counter in TurnStats. Cleanup removes
 * entries whose expiry is strictly before the given time. It logs each removed key escaped onto
 * one line and lowers `active_allocations` once per removal. Two threads cleaning the same map
 * must together remove each entry, and lower the counter for it, exactly once. The counter never
 * drops below zero, even when an entry was never counted.
 */
#include "networking/turn_relay/allocations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "test_support/captured_log.hpp"

namespace networking::turn_relay {
namespace {

using namespace std::chrono_literals;

// 1000 hours past the clock's epoch leaves room to subtract seconds and nanoseconds without going
// before the epoch.
const SteadyClock::time_point kAllocationsNow = SteadyClock::time_point{} + 1000h;

TurnAllocation expiring_at(SteadyClock::time_point at) {
  TurnAllocation allocation;
  allocation.expires_at = at;
  allocation.owner = "1700003600:alice";
  return allocation;
}

TEST(CleanupExpiredAllocations, RemovesOnlyWhatExpiredBeforeNowAndLogsEachKey) {
  AllocationMap allocations;
  // The newline in this key checks that the logged key is escaped onto one line.
  allocations.insert_or_assign(std::string("expired\nkey"), expiring_at(kAllocationsNow - 1s));
  allocations.insert_or_assign(std::string("in a minute"), expiring_at(kAllocationsNow + 60s));
  // An expiry equal to now is kept, because only expiries strictly before now are removed.
  allocations.insert_or_assign(std::string("exactly now"), expiring_at(kAllocationsNow));
  TurnStats stats;
  stats.active_allocations = 3;

  const platform::log::CapturedLog log("networking::turn_relay=debug");
  cleanup_expired_allocations(allocations, stats, kAllocationsNow);
  EXPECT_EQ(allocations.size(), 2u);
  EXPECT_FALSE(allocations.get("expired\nkey"));
  EXPECT_EQ(stats.active_allocations, 2u);
  // The key comes out escaped, on one line.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Cleaned up expired allocation: expired\\nkey"});

  // A second pass finds nothing expired, so the map, the counter and the log stay unchanged.
  cleanup_expired_allocations(allocations, stats, kAllocationsNow);
  EXPECT_EQ(allocations.size(), 2u);
  EXPECT_EQ(stats.active_allocations, 2u);
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST(CleanupExpiredAllocations, ConcurrentCleanUpsLowerTheCounterOncePerEntry) {
  constexpr int kExpired = 2000;
  constexpr std::uint64_t kLive = 5;
  AllocationMap allocations;
  for (int i = 0; i < kExpired; ++i) {
    allocations.insert_or_assign(std::to_string(i), expiring_at(kAllocationsNow - 1ns));
  }
  for (std::uint64_t i = 0; i < kLive; ++i) {
    allocations.insert_or_assign("live " + std::to_string(i), expiring_at(kAllocationsNow + 1h));
  }
  TurnStats stats;
  stats.active_allocations = kExpired + kLive;
  {
    // The jthreads join when this block ends, so both cleanups finish before the checks below.
    std::jthread first([&] { cleanup_expired_allocations(allocations, stats, kAllocationsNow); });
    std::jthread second([&] { cleanup_expired_allocations(allocations, stats, kAllocationsNow); });
  }
  EXPECT_EQ(allocations.size(), kLive);
  // With 2000 expired entries shared between two threads, the counter must fall by exactly 2000,
  // leaving only the live five.
  EXPECT_EQ(stats.active_allocations, kLive);
}

TEST(TurnStats, CounterAtZeroStaysZero) {
  AllocationMap allocations;
  allocations.insert_or_assign(std::string("never counted"), expiring_at(kAllocationsNow - 1s));
  TurnStats stats;
  // Removing an entry the counter never included must not wrap the counter below zero.
  cleanup_expired_allocations(allocations, stats, kAllocationsNow);
  EXPECT_EQ(allocations.size(), 0u);
  EXPECT_EQ(stats.active_allocations, 0u);

  stats.active_allocations = 1;
  stats.allocation_removed();
  // A second removal at zero leaves the counter at zero instead of wrapping.
  stats.allocation_removed();
  EXPECT_EQ(stats.active_allocations, 0u);
}

}  // namespace
}  // namespace networking::turn_relay
