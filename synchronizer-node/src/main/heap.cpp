/*
 * Sets glibc's mapping threshold and runs the periodic trim that hands freed heap pages back to
 * the system.
 */
#include "synchronizer_node/main/heap.hpp"

#include <malloc.h>

#include <boost/asio/this_coro.hpp>

#include "platform/interval_timer.hpp"

namespace synchronizer_node {

void limit_heap_retention() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes)); }

void release_free_heap() { malloc_trim(0); }

boost::asio::awaitable<void> heap_release_task(std::shared_ptr<platform::BlockingPool> pool,
                                               std::chrono::steady_clock::duration period) {
  platform::IntervalTimer timer(co_await boost::asio::this_coro::executor, period,
                                std::chrono::steady_clock::now() + period);
  for (;;) {
    co_await timer.tick();
    // This coroutine waits for each trim to finish before waiting for the next tick, so trims
    // never overlap.
    co_await pool->run(release_free_heap);
  }
}

}  // namespace synchronizer_node
