// An unbounded lock-free first-in-first-out queue for any number of producers and consumers.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <boost/lockfree/queue.hpp>

namespace platform {

// Values of any type travel as owned heap pointers through boost::lockfree::queue, which only
// takes trivially copyable items; its nodes come from a free list that grows on demand, so a
// push never fails for want of room (only for want of memory, as std::bad_alloc).
//
// size() is a momentary count kept beside the queue: a push counts before it links its value
// and a pop uncounts after it has taken one, so the count may briefly run ahead of what pop()
// can take but never behind it, and never wraps.
//
// All members except destruction are safe from any thread at once.
template <class T>
class LockFreeQueue {
 public:
  LockFreeQueue() : queue_(0) {}
  LockFreeQueue(const LockFreeQueue&) = delete;
  LockFreeQueue& operator=(const LockFreeQueue&) = delete;
  ~LockFreeQueue() {
    queue_.consume_all([](T* value) { delete value; });
  }

  // Appends `value` at the back.
  void push(T value) {
    auto owned = std::make_unique<T>(std::move(value));
    count_.fetch_add(1, std::memory_order_relaxed);
    if (!queue_.push(owned.get())) {
      count_.fetch_sub(1, std::memory_order_relaxed);
      throw std::bad_alloc();
    }
    owned.release();
  }

  // The value at the front, taken out; nothing when the queue is empty.
  std::optional<T> pop() {
    T* raw = nullptr;
    if (!queue_.pop(raw)) return std::nullopt;
    count_.fetch_sub(1, std::memory_order_relaxed);
    std::unique_ptr<T> owned(raw);
    return std::optional<T>(std::move(*owned));
  }

  std::size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }
  bool empty() const noexcept { return size() == 0; }

 private:
  boost::lockfree::queue<T*> queue_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace platform
