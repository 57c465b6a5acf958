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
  // Ownership of the mutex; releases it when destroyed. Move-only; may be moved to and
  // released on another thread.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    // Releases early; the guard then owns nothing.
    void unlock() noexcept {
      if (mutex_) std::exchange(mutex_, nullptr)->core_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with ownership; at once, without suspending, when the mutex is free.
  boost::asio::awaitable<Guard> lock();

  // Ownership now, or nothing when the mutex is held or others wait for it.
  std::optional<Guard> try_lock() noexcept {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }

 private:
  AsyncLockCore core_;
};

}  // namespace platform
