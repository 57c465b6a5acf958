#include "platform/async_lock_core.hpp"

namespace platform {

boost::asio::awaitable<void> AsyncLockCore::lock() {
  if (!try_lock()) co_await wait(true);
}

boost::asio::awaitable<void> AsyncLockCore::lock_shared() {
  if (!try_lock_shared()) co_await wait(false);
}

boost::asio::awaitable<void> AsyncLockCore::wait(bool exclusive) {
  // When woken, the waiter already owns the lock: hand_over granted it.
  return park([this, exclusive](Waiter* waiter) {
    waiter->exclusive = exclusive;
    enqueue(waiter);
  });
}

void AsyncLockCore::enqueue(Waiter* waiter) {
  std::unique_lock guard(mutex_);
  std::uintptr_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((s & kQueued) == 0) {
      const bool free = waiter->exclusive ? s == 0 : (s & kWriter) == 0;
      if (free) {
        const std::uintptr_t taken = waiter->exclusive ? kWriter : s + kReader;
        if (state_.compare_exchange_weak(s, taken, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          guard.unlock();
          waiter->wake();
          return;
        }
        continue;
      }
      // Marking the queue makes the owner's unlock come through hand_over.
      if (!state_.compare_exchange_weak(s, s | kQueued, std::memory_order_relaxed,
                                        std::memory_order_relaxed)) {
        continue;
      }
    }
    waiters_.push_back(waiter);
    return;
  }
}

void AsyncLockCore::hand_over() noexcept {
  WaiterList granted;
  {
    std::lock_guard guard(mutex_);
    Waiter* head = waiters_.pop_front();
    std::uintptr_t s;
    if (head->exclusive) {
      s = kWriter;
      granted.push_back(head);
    } else {
      s = kReader;
      granted.push_back(head);
      while (!waiters_.empty() && !waiters_.front()->exclusive) {
        granted.push_back(waiters_.pop_front());
        s += kReader;
      }
    }
    if (!waiters_.empty()) s |= kQueued;
    // Nobody else writes state_ now: kQueued keeps try_* and enqueue away, and there is
    // no other owner.
    state_.store(s, std::memory_order_release);
  }
  granted.wake_all();
}

}  // namespace platform
