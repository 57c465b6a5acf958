#include "platform/runtime.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include <boost/asio/strand.hpp>

#include "platform/error.hpp"
#include "platform/log.hpp"

namespace platform {

namespace {

constexpr std::string_view kLogTarget = "platform::runtime";

std::atomic<Runtime*> g_current{nullptr};

// One worker per core this process may run on: under a CPU mask (taskset, a container's
// cpuset) that is fewer than the machine has, and more workers than cores only take turns.
unsigned pool_size(unsigned requested) {
  if (requested != 0) return requested;
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

// An escaped exception's text, with the causes of an Error on the same line.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const Error& e) {
    std::string text = e.message();
    for (const auto& cause : e.causes()) text.append(": ").append(cause);
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

void run_worker(boost::asio::io_context& pool) {
  log::thread_number();  // workers are numbered as they start
  while (true) {
    try {
      pool.run();
      return;
    } catch (...) {
      // A completion handler threw; the worker goes back to its queue.
      LOG_ERROR("a handler on a worker thread threw: {}", describe(std::current_exception()));
    }
  }
}

}  // namespace

Runtime::Runtime(unsigned threads)
    : pool_(static_cast<int>(pool_size(threads))), keep_running_(pool_.get_executor()) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  log::thread_number();
  const unsigned count = pool_size(threads);
  try {
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back(run_worker, std::ref(pool_));
  } catch (...) {
    pool_.stop();
    for (auto& worker : workers_) worker.join();
    throw;
  }
  previous_ = g_current.exchange(this);
}

Runtime::~Runtime() {
  pool_.stop();
  for (auto& worker : workers_) worker.join();
  g_current.store(previous_);
}

boost::asio::any_io_executor worker_executor() {
  Runtime* runtime = g_current.load();
  if (runtime == nullptr) throw std::logic_error("no runtime has been built");
  return runtime->executor();
}

boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) {
    return boost::asio::make_strand(*io);
  }
  return boost::asio::make_strand(executor);
}

unsigned worker_count() noexcept {
  Runtime* runtime = g_current.load();
  return runtime == nullptr ? 1 : std::max(1U, runtime->worker_count());
}

void spawn(boost::asio::awaitable<void> task) { spawn(worker_executor(), std::move(task)); }

void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
    if (failure) LOG_ERROR("a task ended with an exception: {}", describe(std::move(failure)));
  });
}

}  // namespace platform
