// The engine of AsyncMutex and AsyncRwLock: a fair reader-writer lock for coroutines.
#pragma once

#include "platform/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace platform {

// A reader-writer lock whose ownership is not tied to a thread: a coroutine may hold it
// across co_await and release it from whichever worker it resumed on.
//
// Fairness: waiters are granted strictly in arrival order, and once anyone waits, new
// arrivals (try_* included) queue behind it, so a stream of readers cannot starve a
// writer. Readers at the head of the queue are granted together. Ownership is handed to
// the woken waiter before it is posted, so nobody can barge in between.
//
// Cost: uncontended lock and unlock are one atomic read-modify-write each, with no
// allocation and no mutex. Only waiting takes the internal mutex and allocates.
//
// All members are safe from any thread. The owner of the object must keep it alive
// while anyone holds or waits for it.
class AsyncLockCore {
 public:
  AsyncLockCore() = default;
  AsyncLockCore(const AsyncLockCore&) = delete;
  AsyncLockCore& operator=(const AsyncLockCore&) = delete;

  bool try_lock() noexcept {
    std::uintptr_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  bool try_lock_shared() noexcept {
    std::uintptr_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kQueued)) == 0) {
      if (state_.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Completes once the caller owns the lock exclusively (at once when it is free).
  boost::asio::awaitable<void> lock();
  // Completes once the caller shares the lock with other readers.
  boost::asio::awaitable<void> lock_shared();

  void unlock() noexcept {
    std::uintptr_t expected = kWriter;
    if (!state_.compare_exchange_strong(expected, 0, std::memory_order_release,
                                        std::memory_order_relaxed)) {
      hand_over();
    }
  }

  void unlock_shared() noexcept {
    if (state_.fetch_sub(kReader, std::memory_order_acq_rel) - kReader == kQueued) hand_over();
  }

 private:
  // state_: kWriter while a writer owns the lock; kQueued while the queue is not empty;
  // the number of readers times kReader. kQueued changes only under mutex_, and while
  // it is set only the lock's last owner changes state_ (in hand_over).
  static constexpr std::uintptr_t kWriter = 1;
  static constexpr std::uintptr_t kQueued = 2;
  static constexpr std::uintptr_t kReader = 4;

  boost::asio::awaitable<void> wait(bool exclusive);
  // Runs once the waiting coroutine is suspended: takes the lock at once if it is free
  // and nobody queues, else links the waiter.
  void enqueue(Waiter* waiter);
  // Called by the last owner when waiters queue: grants the head of the queue.
  void hand_over() noexcept;

  std::atomic<std::uintptr_t> state_{0};
  std::mutex mutex_;     // guards waiters_ and every change of kQueued
  WaiterList waiters_;   // the queue, oldest first
};

// Move-only ownership of an AsyncLockCore, exclusive or shared; releases it when
// destroyed. The base of the guards of AsyncMutex and AsyncRwLock. A guard may be moved
// to, and released on, another thread.
template <bool Exclusive>
class LockOwnership {
 public:
  LockOwnership(LockOwnership&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  LockOwnership& operator=(LockOwnership&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::exchange(other.core_, nullptr);
    }
    return *this;
  }
  ~LockOwnership() { unlock(); }

  // Releases early; the guard then owns nothing.
  void unlock() noexcept {
    if (!core_) return;
    AsyncLockCore* core = std::exchange(core_, nullptr);
    if constexpr (Exclusive) {
      core->unlock();
    } else {
      core->unlock_shared();
    }
  }

 protected:
  explicit LockOwnership(AsyncLockCore* core) noexcept : core_(core) {}

 private:
  AsyncLockCore* core_;
};

}  // namespace platform
