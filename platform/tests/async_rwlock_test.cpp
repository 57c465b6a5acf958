#include "platform/async_rwlock.hpp"

#include "io_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace platform {
namespace {

namespace asio = boost::asio;

TEST(AsyncRwLock, GuardsReachTheValueReadersTogetherWritersAlone) {
  AsyncRwLock<std::string> lock("start");
  {
    auto writer = lock.try_write();
    ASSERT_TRUE(writer);
    EXPECT_FALSE(lock.try_read());
    **writer += "ed";
  }
  auto first = lock.try_read();
  auto second = lock.try_read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(**first, "started");
  EXPECT_EQ((*second)->size(), 7u);
  EXPECT_FALSE(lock.try_write());
  first.reset();
  EXPECT_FALSE(lock.try_write());
  second.reset();
  EXPECT_TRUE(lock.try_write());
}

// Writers keep two fields equal but change them one at a time around a suspension;
// readers, also suspending while they hold the lock, must never see them differ.
TEST(AsyncRwLock, ReadersNeverSeeAHalfDoneWriteOnManyWorkers) {
  struct Pair {
    long a = 0;
    long b = 0;
  };
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 200;
  AsyncRwLock<Pair> lock;
  std::atomic<int> torn{0};

  auto writer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto pair = co_await lock.write();
      ++pair->a;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++pair->b;
    }
  };
  auto reader = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto pair = co_await lock.read();
      const long a = pair->a;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (pair->b != a) ++torn;
    }
  };
  {
    test::IoThreads pool(4);
    for (int i = 0; i < kWriters; ++i) asio::co_spawn(pool.io(), writer(), asio::detached);
    for (int i = 0; i < kReaders; ++i) asio::co_spawn(pool.io(), reader(), asio::detached);
  }
  EXPECT_EQ(torn, 0);
  auto pair = lock.try_read();
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)->a, kWriters * kRounds);
  EXPECT_EQ((*pair)->b, kWriters * kRounds);
}

}  // namespace
}  // namespace platform
