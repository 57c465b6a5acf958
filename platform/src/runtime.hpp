// The asynchronous runtime all of the program's work runs on: a pool of worker threads around
// one io_context, plus the calling thread, which runs the main body.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace platform {

// Owns the worker pool. Build one per process (tests build their own); while it lives,
// spawn() and worker_executor() use its workers. The constructing thread must be the one that
// calls block_on and destroys it.
class Runtime {
 public:
  // Starts `threads` workers, when 0 one per processor core the process may run on, and
  // ignores SIGPIPE for the process (a failed write shows up as EPIPE). Throws
  // std::system_error when the pool cannot be built. The constructing thread takes the first free log thread number, each worker the
  // next as it starts.
  explicit Runtime(unsigned threads = 0);
  // Stops the workers without waiting for their tasks; tasks not yet finished are destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() noexcept { return pool_.get_executor(); }
  unsigned worker_count() const noexcept { return static_cast<unsigned>(workers_.size()); }

  // Runs `body` on the calling thread until it and everything else spawned onto the body's own
  // executor have finished, then returns its result or rethrows its exception. I/O objects made
  // from the body's executor belong to this call; whatever must outlive it uses the workers.
  template <typename T>
  T block_on(boost::asio::awaitable<T> body);

 private:
  boost::asio::io_context pool_;
  // Runs the bodies of block_on. It lives as long as the runtime, so a thread that posts a
  // completion to a body (an HTTP transfer thread, say) never touches a context that is gone.
  boost::asio::io_context main_thread_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
  Runtime* previous_ = nullptr;  // the runtime that was current before this one
};

// The worker executor of the current runtime. Throws std::logic_error when none exists.
boost::asio::any_io_executor worker_executor();
// A new strand of `executor`. Of the io_context's own executor when that is what `executor`
// holds: such a strand is small enough to sit inside each any_io_executor that copies it
// (every socket, timer and coroutine that uses it) instead of on the heap.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

// The number of workers of the current runtime; 1 when none exists.
unsigned worker_count() noexcept;

// Starts `task` on the workers of the current runtime (or on `executor`, e.g. a connection's
// strand) without waiting for it. An exception that escapes the task is logged at ERROR; the
// process carries on.
void spawn(boost::asio::awaitable<void> task);
void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

template <typename T>
T Runtime::block_on(boost::asio::awaitable<T> body) {
  boost::asio::io_context& main_thread = main_thread_;
  main_thread.restart();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(main_thread, std::move(body),
                          [&](std::exception_ptr e) { failure = std::move(e); });
    main_thread.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(main_thread, std::move(body), [&](std::exception_ptr e, T value) {
      failure = std::move(e);
      if (!failure) result.emplace(std::move(value));
    });
    main_thread.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace platform
