#include "platform/async_lock_core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

namespace asio = boost::asio;

// One party of a grant-order case: "R1" takes the lock shared, "W1" exclusively.
asio::awaitable<void> take_hold_release(AsyncLockCore& lock, std::string name,
                                        std::vector<std::string>& log) {
  const bool exclusive = name[0] == 'W';
  if (exclusive) {
    co_await lock.lock();
  } else {
    co_await lock.lock_shared();
  }
  log.push_back("+" + name);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  log.push_back("-" + name);
  if (exclusive) {
    lock.unlock();
  } else {
    lock.unlock_shared();
  }
}

struct GrantCase {
  const char* holder;                 // "W0" or "R0", taken before anyone arrives
  std::vector<std::string> arrivals;  // in arrival order
  std::vector<std::string> log;       // acquisitions and releases, holder's release first
};

class GrantOrder : public testing::TestWithParam<GrantCase> {};

TEST_P(GrantOrder, FollowsArrivalWithReadersAtTheHeadTogether) {
  const GrantCase& c = GetParam();
  asio::io_context io;
  AsyncLockCore lock;
  const bool holder_exclusive = c.holder[0] == 'W';
  ASSERT_TRUE(holder_exclusive ? lock.try_lock() : lock.try_lock_shared());

  std::vector<std::string> log;
  for (const auto& name : c.arrivals) {
    asio::co_spawn(io, take_hold_release(lock, name, log), asio::detached);
  }
  io.poll();  // every arrival has taken the lock or queued

  log.push_back(std::string("-") + c.holder);
  if (holder_exclusive) {
    lock.unlock();
  } else {
    lock.unlock_shared();
  }
  io.run();
  EXPECT_EQ(log, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrantOrder,
    testing::Values(
        // Readers queued behind a writer enter together, the next writer waits for both.
        GrantCase{"W0", {"R1", "R2", "W3", "R4"},
                  {"-W0", "+R1", "+R2", "-R1", "-R2", "+W3", "-W3", "+R4", "-R4"}},
        // A reader arriving after a queued writer waits behind it: writers are not starved.
        GrantCase{"R0", {"W1", "R2"}, {"-R0", "+W1", "-W1", "+R2", "-R2"}},
        // Readers share with a reading holder while nobody queues.
        GrantCase{"R0", {"R1", "R2"}, {"+R1", "+R2", "-R1", "-R2", "-R0"}},
        // Writers are served one at a time in arrival order.
        GrantCase{"W0", {"W1", "W2"}, {"-W0", "+W1", "-W1", "+W2", "-W2"}}));

TEST(AsyncLockCore, TryVariantsNeverPassQueuedWaiters) {
  asio::io_context io;
  AsyncLockCore lock;
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());

  // A writer queues behind the two readers; from then on nobody gets in ahead of it.
  bool writer_in = false;
  asio::co_spawn(
      io,
      [](AsyncLockCore& lock, bool& in) -> asio::awaitable<void> {
        co_await lock.lock();
        in = true;
      }(lock, writer_in),
      asio::detached);
  io.poll();
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());

  lock.unlock_shared();
  lock.unlock_shared();
  io.run();
  EXPECT_TRUE(writer_in);
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace platform
