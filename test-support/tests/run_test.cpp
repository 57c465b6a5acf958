/*
 * Tests test_support::run: it returns a move-only value, rethrows a failure, leaves other tasks
 * pending, and enforces its time limit.
 */
#include "test_support/run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Run, ReturnsTheValueOnceTheCallCompletes) {
  asio::io_context io;
  const auto call = []() -> asio::awaitable<std::unique_ptr<std::string>> {
    co_await sleep_for(1ms);
    co_return std::make_unique<std::string>("done");
  };
  // The unique_ptr result shows the value is moved out of the shared outcome.
  EXPECT_EQ(*test_support::run(io, call()), "done");
  // The context is driven again for the next call.
  bool ran = false;
  // A second run on the same context works because run restarts it first.
  test_support::run(io, [](bool& flag) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    flag = true;
  }(ran));
  EXPECT_TRUE(ran);
}

TEST(Run, RethrowsWhatTheCallThrew) {
  asio::io_context io;
  const auto call = []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    throw std::invalid_argument("bad input");
  };
  EXPECT_THROW(test_support::run(io, call()), std::invalid_argument);
}

TEST(Run, LeavesOtherTasksWhereTheyAre) {
  asio::io_context io;
  // A timer an hour away keeps the other task pending far beyond the 1 ms call.
  asio::steady_timer never(io, std::chrono::hours(1));
  bool other_done = false;
  asio::co_spawn(io, [](asio::steady_timer& timer, bool& done) -> asio::awaitable<void> {
    // as_tuple turns the cancellation error into a value, so the coroutine continues and sets
    // done.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    done = true;
  }(never, other_done), asio::detached);
  test_support::run(io, sleep_for(1ms));
  EXPECT_FALSE(other_done);
  never.cancel();
  // The earlier run left the context stopped, so it must be restarted before run drains the
  // cancelled task.
  io.restart();
  io.run();
  EXPECT_TRUE(other_done);
}

TEST(Run, ThrowsForACallThatDoesNotCompleteInItsTime) {
  asio::io_context io;
  const auto started = std::chrono::steady_clock::now();
  // run_one_for waits at most a second per round, so the 50 ms limit is noticed well within 5 s.
  EXPECT_THROW(test_support::run(io, sleep_for(1h), 50ms), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
