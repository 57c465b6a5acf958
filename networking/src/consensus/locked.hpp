// A value behind its own reader-writer lock, held only for one read or one write.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace networking::consensus {

// Every member takes the lock for the one operation it does; callbacks must not wait and
// must not touch the same Locked. Safe from any thread.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    [[maybe_unused]] T old;  // the old value is dropped after the lock is released
    {
      std::unique_lock lock(mutex_);
      old = std::exchange(value_, std::move(value));
    }
  }
  // f(const T&) under the shared lock; returns what f returns.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  // f(T&) under the exclusive lock; returns what f returns.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace networking::consensus
