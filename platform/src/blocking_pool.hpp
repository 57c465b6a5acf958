// Threads of their own for work that blocks (file I/O, walking the allocator's heaps), so that
// it never holds up a worker of the runtime and the connections it serves.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// Safe to use from any thread. Destroying the pool waits for the work it has begun.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` on one of the pool's threads; the awaiting coroutine resumes on its own
  // executor with the result, or with the exception `work` threw. The result type must be
  // default-constructible (void is fine).
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> run(Work work);

 private:
  boost::asio::thread_pool pool_;
};

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> BlockingPool::run(Work work) {
  using Result = std::invoke_result_t<Work&>;
  namespace asio = boost::asio;
  const auto caller = co_await asio::this_coro::executor;
  // Over to a pool thread: the coroutine resumes there.
  co_await asio::post(asio::bind_executor(pool_.get_executor(), asio::use_awaitable));
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Result>) {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(caller, asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
  } else {
    static_assert(std::is_default_constructible_v<Result>);
    Result result{};
    try {
      result = work();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(caller, asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }
}

}  // namespace platform
