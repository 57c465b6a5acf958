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
  // Exclusive access to the value; releases the lock when destroyed. Move-only.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }

    T& operator*() const noexcept { return lock_->value_; }
    T* operator->() const noexcept { return &lock_->value_; }

    // Releases early; the guard then gives no access.
    void unlock() noexcept {
      if (lock_) std::exchange(lock_, nullptr)->core_.unlock();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) noexcept : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  // Shared, read-only access to the value; releases its share when destroyed. Move-only.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }

    const T& operator*() const noexcept { return lock_->value_; }
    const T* operator->() const noexcept { return &lock_->value_; }

    void unlock() noexcept {
      if (lock_) std::exchange(lock_, nullptr)->core_.unlock_shared();
    }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) noexcept : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Completes with exclusive access; at once, without suspending, when the lock is free.
  boost::asio::awaitable<WriteGuard> write() {
    if (!core_.try_lock()) co_await core_.lock();
    co_return WriteGuard(this);
  }

  // Completes with shared access; at once when no writer holds or waits for the lock.
  boost::asio::awaitable<ReadGuard> read() {
    if (!core_.try_lock_shared()) co_await core_.lock_shared();
    co_return ReadGuard(this);
  }

  // Access now, or nothing when it would have to wait.
  std::optional<WriteGuard> try_write() noexcept {
    if (!core_.try_lock()) return std::nullopt;
    return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() noexcept {
    if (!core_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }

 private:
  AsyncLockCore core_;
  T value_;
};

}  // namespace platform
