// A reader-writer lock for coroutines around one value.
#pragma once

#include "platform/async_lock_core.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace platform {

// Holds a T that is reached only through a guard: write() for exclusive access, read()
// for shared access. Guards may be held across co_await and released on any worker.
// Waiters are granted in arrival order, readers at the head of the queue together, so
// writers are not starved (see AsyncLockCore); a waiter resumes on its own executor.
//
// All members are safe from any thread. The owner (typically a shared_ptr held by every
// task that uses the value) keeps the lock alive while anyone holds or waits for it.
template <class T>
class AsyncRwLock {
 public:
  // Exclusive access to the value; releases the lock when destroyed (or at unlock()).
  // Move-only.
  class WriteGuard : public LockOwnership<true> {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncRwLock;
    WriteGuard(AsyncLockCore* core, T* value) noexcept : LockOwnership(core), value_(value) {}
    T* value_;
  };

  // Shared, read-only access to the value; releases its share when destroyed. Move-only.
  class ReadGuard : public LockOwnership<false> {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncRwLock;
    ReadGuard(AsyncLockCore* core, const T* value) noexcept : LockOwnership(core), value_(value) {}
    const T* value_;
  };

  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Completes with exclusive access; at once, without suspending, when the lock is free.
  boost::asio::awaitable<WriteGuard> write() {
    if (!core_.try_lock()) co_await core_.lock();
    co_return WriteGuard(&core_, &value_);
  }

  // Completes with shared access; at once when no writer holds or waits for the lock.
  boost::asio::awaitable<ReadGuard> read() {
    if (!core_.try_lock_shared()) co_await core_.lock_shared();
    co_return ReadGuard(&core_, &value_);
  }

  // Access now, or nothing when it would have to wait.
  std::optional<WriteGuard> try_write() noexcept {
    if (!core_.try_lock()) return std::nullopt;
    return WriteGuard(&core_, &value_);
  }
  std::optional<ReadGuard> try_read() noexcept {
    if (!core_.try_lock_shared()) return std::nullopt;
    return ReadGuard(&core_, &value_);
  }

 private:
  AsyncLockCore core_;
  T value_;
};

}  // namespace platform
