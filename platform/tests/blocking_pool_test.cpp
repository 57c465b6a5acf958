#include "platform/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace platform {
namespace {

namespace asio = boost::asio;

// The work runs on a pool thread, the caller resumes on its own thread, with the result or
// the exception.
TEST(BlockingPool, RunsTheWorkElsewhereAndResumesTheCallerWithItsOutcome) {
  BlockingPool pool(2);
  asio::io_context io;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id worked_on, resumed_on;
  std::string result;
  std::string thrown;
  bool plain_done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await pool.run([&] {
      worked_on = std::this_thread::get_id();
      return std::string("done");
    });
    resumed_on = std::this_thread::get_id();
    try {
      co_await pool.run([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    co_await pool.run([&] { plain_done = true; });
  }, asio::detached);
  io.run();  // returns only once the coroutine has finished: the pool's work keeps it busy
  EXPECT_EQ(result, "done");
  EXPECT_NE(worked_on, caller);
  EXPECT_EQ(resumed_on, caller);
  EXPECT_EQ(thrown, "disk on fire");
  EXPECT_TRUE(plain_done);
}

}  // namespace
}  // namespace platform
