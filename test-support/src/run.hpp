// Running one coroutine to its end on an io_context that the calling thread drives.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace test_support {

// Runs handlers of `io` on the calling thread until `call` has completed, and returns its value
// or throws what it threw. Other tasks on `io` run meanwhile and are left where they are then.
// Throws std::runtime_error when `io` has nothing left to run before the call completes, or when
// it has not completed after `limit`.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> call,
      std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  // Shared with the completion handler, which may still run after a throw below.
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr failure;
    bool done = false;
  };
  auto outcome = std::make_shared<Outcome>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(call), [outcome](std::exception_ptr e) {
      outcome->failure = e;
      outcome->done = true;
    });
  } else {
    boost::asio::co_spawn(io, std::move(call), [outcome](std::exception_ptr e, T value) {
      outcome->failure = e;
      if (!e) outcome->value.emplace(std::move(value));
      outcome->done = true;
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!outcome->done) {
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("the call has not completed in its time");
    }
    if (io.run_one_for(std::chrono::seconds(1)) == 0 && io.stopped()) {
      throw std::runtime_error("nothing left to run, and the call has not completed");
    }
  }
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace test_support
