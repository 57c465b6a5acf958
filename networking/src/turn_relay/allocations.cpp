#include "networking/turn_relay/allocations.hpp"

#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace networking::turn_relay {

namespace {

constexpr std::string_view kLogTarget = "networking::turn_relay";

}  // namespace

void TurnStats::allocation_removed() noexcept {
  std::uint64_t count = active_allocations.load(std::memory_order_relaxed);
  while (count > 0 &&
         !active_allocations.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
}

void cleanup_expired_allocations(AllocationMap& allocations, TurnStats& stats,
                                        SteadyClock::time_point now) {
  // Deciding and removing happen under one shard lock, so an entry refreshed or removed by
  // another task meanwhile is never taken, and each removal is counted by the call that made
  // it. The keys are logged after the locks are released.
  std::vector<std::string> removed;
  allocations.erase_if([&](const std::string& key, const TurnAllocation& allocation) {
    if (allocation.expires_at >= now) return false;
    removed.push_back(key);
    return true;
  });
  for (const std::string& key : removed) {
    stats.allocation_removed();
    LOG_DEBUG("Cleaned up expired allocation: {}", key);
  }
}

void cleanup_expired_allocations(AllocationMap& allocations, TurnStats& stats) {
  cleanup_expired_allocations(allocations, stats, SteadyClock::now());
}

}  // namespace networking::turn_relay
