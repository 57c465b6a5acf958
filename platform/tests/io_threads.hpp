// Worker threads around one io_context, for tests of the async primitives.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace platform::test {

// Runs `threads` workers on its own io_context until join() or destruction, which wait
// for every spawned coroutine to finish.
class IoThreads {
 public:
  explicit IoThreads(int threads) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { join(); }

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  void join() {
    work_.reset();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// Spawns `coro` on `executor`; the future yields its result or rethrows its exception.
template <class Executor, class T>
auto spawn_future(const Executor& executor, boost::asio::awaitable<T> coro) {
  return boost::asio::co_spawn(executor, std::move(coro), boost::asio::use_future);
}

}  // namespace platform::test
