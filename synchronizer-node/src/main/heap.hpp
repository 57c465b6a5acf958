// How the long-running node hands freed memory back to the system. Left to itself, glibc
// keeps what a burst of traffic freed: it raises its mapping threshold after every large
// free, so later large buffers land in the per-thread heaps, where a few small blocks that
// stay pin the pages around them. The resident size then stays at its peak for good.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/blocking_pool.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace synchronizer_node {

// Blocks of this size and more are mapped on their own and unmapped when freed.
inline constexpr std::size_t kMappedBlockBytes = std::size_t{64} << 10;
inline constexpr std::chrono::seconds kHeapReleasePeriod{30};

// Fixes the mapping threshold at kMappedBlockBytes (which also stops glibc from moving it).
void limit_heap_retention();

// Returns the free pages of every heap to the system.
void release_free_heap();

// Calls release_free_heap() on `pool` every `period`, for the life of the process: the walk
// over every heap takes their locks and can last milliseconds, which a worker serving
// connections must not spend.
boost::asio::awaitable<void> heap_release_task(
    std::shared_ptr<platform::BlockingPool> pool,
    std::chrono::steady_clock::duration period = kHeapReleasePeriod);

}  // namespace synchronizer_node
