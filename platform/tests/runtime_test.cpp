#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "test_support/captured_log.hpp"

namespace {

constexpr std::string_view kLogTarget = "platform::runtime_test";
constexpr std::chrono::seconds kPatience{10};

using boost::asio::awaitable;

awaitable<std::thread::id> current_thread() { co_return std::this_thread::get_id(); }

// Coroutine functions rather than lambdas for spawned tasks: their parameters live in the frame,
// while a lambda's captures die with the lambda before the task runs.
awaitable<void> report_thread(std::promise<std::thread::id>* done) {
  done->set_value(std::this_thread::get_id());
  co_return;
}

awaitable<void> fail_with_causes() {
  throw platform::Error("task failed", {"disk full"});
  co_return;
}

awaitable<unsigned> log_from_worker() {
  LOG_INFO("from a worker");
  co_return platform::log::thread_number();
}

TEST(Runtime, BodyOnMainThreadTasksOnWorkers) {
  platform::log::CapturedLog log("platform::runtime_test=info");
  platform::Runtime runtime(2);
  const auto main_thread = std::this_thread::get_id();

  std::thread::id in_body, in_task, after_task;
  unsigned worker_number = 0;
  runtime.block_on([&]() -> awaitable<void> {
    in_body = std::this_thread::get_id();
    LOG_INFO("from the body");
    in_task = co_await boost::asio::co_spawn(platform::worker_executor(), current_thread(),
                                             boost::asio::use_awaitable);
    worker_number = co_await boost::asio::co_spawn(runtime.executor(), log_from_worker(),
                                                   boost::asio::use_awaitable);
    after_task = std::this_thread::get_id();
  }());
  EXPECT_EQ(in_body, main_thread);
  EXPECT_EQ(after_task, main_thread);
  EXPECT_NE(in_task, main_thread);

  // platform::spawn starts its task on a worker too.
  std::promise<std::thread::id> spawned;
  platform::spawn(report_thread(&spawned));
  auto spawned_on = spawned.get_future();
  ASSERT_EQ(spawned_on.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(spawned_on.get(), main_thread);

  // The log lines carry the thread numbers: the body's is the main thread's.
  const auto lines = log.untimed_lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find(fmt::format("ThreadId({:02})", platform::log::thread_number())),
            std::string::npos)
      << lines[0];
  EXPECT_NE(worker_number, platform::log::thread_number());
  EXPECT_NE(lines[1].find(fmt::format("ThreadId({:02})", worker_number)), std::string::npos)
      << lines[1];
}

TEST(Runtime, BlockOnReturnsValueOrRethrows) {
  platform::Runtime runtime(1);
  EXPECT_EQ(runtime.block_on([]() -> awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(runtime.block_on([]() -> awaitable<int> {
                 throw platform::Error("body failed");
                 co_return 0;
               }()),
               platform::Error);
}

TEST(Runtime, EscapedExceptionsAreLoggedAndWorkersCarryOn) {
  platform::log::CapturedLog log("platform::runtime=error");
  platform::Runtime runtime(1);

  platform::spawn(fail_with_causes());
  EXPECT_TRUE(log.wait_for_message("a task ended with an exception: task failed: disk full",
                                   kPatience));

  boost::asio::post(runtime.executor(), [] { throw std::runtime_error("handler failed"); });
  EXPECT_TRUE(log.wait_for_message("a handler on a worker thread threw: handler failed", kPatience));

  // The only worker is still serving.
  const auto worker = runtime.block_on(boost::asio::co_spawn(
      runtime.executor(), current_thread(), boost::asio::use_awaitable));
  EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
