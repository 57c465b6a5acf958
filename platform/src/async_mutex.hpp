// A mutex for coroutines: held across co_await, released from any worker.
#pragma once

#include "platform/async_lock_core.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace platform {

// Exclusive lock for coroutines, granted in arrival order (see AsyncLockCore). A waiter
// resumes on its own executor. All members are safe from any thread; the owner keeps
// the mutex alive while anyone holds or waits for it.
class AsyncMutex {
 public:
  // Ownership of the mutex; releases it when destroyed (or at unlock()). Move-only.
  class Guard : public LockOwnership<true> {
   private:
    friend class AsyncMutex;
    explicit Guard(AsyncLockCore* core) noexcept : LockOwnership(core) {}
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with ownership; at once, without suspending, when the mutex is free.
  boost::asio::awaitable<Guard> lock();

  // Ownership now, or nothing when the mutex is held or others wait for it.
  std::optional<Guard> try_lock() noexcept {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(&core_);
  }

 private:
  AsyncLockCore core_;
};

}  // namespace platform
