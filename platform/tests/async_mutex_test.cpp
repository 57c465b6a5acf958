#include "platform/async_mutex.hpp"

#include "io_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

// Counts the allocations of the current thread while `counting` is set.
namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (counting) ++allocations;
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace platform {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutex, ExcludesAcrossSuspensionsOnManyWorkers) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  AsyncMutex mutex;
  int counter = 0;  // plain: only the lock orders the accesses
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Coroutine lambdas are named so that they outlive their coroutines.
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      if (inside.fetch_add(1) != 0) overlapped = true;
      const int seen = counter;
      // Resumes on whichever worker takes the post, still holding the lock.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      counter = seen + 1;
      inside.fetch_sub(1);
    }
  };
  {
    test::IoThreads pool(4);
    for (int t = 0; t < kTasks; ++t) asio::co_spawn(pool.io(), task(), asio::detached);
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, WaiterResumesOnItsOwnContextWhenReleasedElsewhere) {
  asio::io_context releaser_io;
  asio::io_context waiter_io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  std::thread::id waiter_thread;
  auto waiter = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    waiter_thread = std::this_thread::get_id();
  };
  asio::co_spawn(waiter_io, waiter(), asio::detached);
  waiter_io.poll();

  std::thread releaser([&] {
    asio::post(releaser_io, [&] { held.reset(); });
    releaser_io.run();
  });
  releaser.join();
  EXPECT_EQ(waiter_thread, std::thread::id());  // not run inside the release

  waiter_io.run();
  EXPECT_EQ(waiter_thread, std::this_thread::get_id());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, GuardReleasesExactlyOnce) {
  AsyncMutex mutex;
  {
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());
    AsyncMutex::Guard moved = std::move(*first);
    first.reset();  // the moved-from guard owns nothing
    EXPECT_FALSE(mutex.try_lock());
    moved.unlock();
    EXPECT_TRUE(mutex.try_lock());  // a temporary guard, released at once
  }
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, UncontendedLockAndUnlockAllocateNothing) {
  asio::io_context io;
  AsyncMutex mutex;
  int during = -1;
  auto task = [&]() -> asio::awaitable<void> {
    (void)co_await mutex.lock();  // warms the thread's coroutine frame cache
    counting = true;
    allocations = 0;
    for (int i = 0; i < 100; ++i) {
      auto guard = co_await mutex.lock();
    }
    during = allocations;
    counting = false;
  };
  asio::co_spawn(io, task(), asio::detached);
  io.run();
  EXPECT_EQ(during, 0);
}

}  // namespace
}  // namespace platform
