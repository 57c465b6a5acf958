// A bounded multi-producer, single-consumer channel for coroutines.
#pragma once

#include "platform/channel_error.hpp"
#include "platform/waiter.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace platform {

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace channel_detail {

// Shared by the senders and the receiver of one channel; all fields under `mutex`.
template <class T>
struct State {
  // A sender parked in send() because the buffer was full; its value stays in its own
  // coroutine frame until the receiver moves it into the buffer.
  struct PendingSend {
    Waiter* waiter;
    T* value;
    bool* delivered;
  };

  explicit State(std::size_t capacity) : capacity(capacity) {}

  // Moves the oldest parked sender's value into the buffer; returns its waiter.
  Waiter* admit_pending() {
    if (pending.empty()) return nullptr;
    PendingSend p = pending.front();
    pending.pop_front();
    buffer.push_back(std::move(*p.value));
    *p.delivered = true;
    return p.waiter;
  }

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> buffer;
  std::deque<PendingSend> pending;   // senders waiting for room, oldest first
  Waiter* receiver_waiter = nullptr; // the receiver parked in recv()
  std::size_t senders = 1;
  bool receiver_alive = true;
};

// A thread (not a coroutine) parked in send_blocking: wake() and discard() both release it.
class ThreadWaiter final : public Waiter {
 public:
  ThreadWaiter() = default;

  void wake() noexcept override {
    // Notified under the lock: the parked thread cannot return, and destroy this waiter,
    // before this call is done with it.
    std::lock_guard guard(mutex_);
    woken_ = true;
    woken_changed_.notify_one();
  }
  void discard() noexcept override { wake(); }

  void wait() {
    std::unique_lock guard(mutex_);
    woken_changed_.wait(guard, [this] { return woken_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_changed_;
  bool woken_ = false;
};

}  // namespace channel_detail

// Makes a channel that buffers up to `capacity` values (at least 1; std::invalid_argument
// otherwise).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity);

// The sending end. Copies share one channel; once every copy is gone the receiver reads
// what is buffered and then sees the channel closed. Senders that wait for room are
// served in arrival order, and try_send does not pass them.
//
// All members are safe from any thread.
template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard guard(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // Buffers `value`, waiting while the buffer is full. Completes with false, dropping
  // the value, when the receiver is gone (also while waiting). Only one send() at a time
  // per sender object; use copies for concurrent sends.
  boost::asio::awaitable<bool> send(T value) {
    if (auto result = try_send(value); result || result.error() == ChannelErrc::closed) {
      co_return result.has_value();
    }
    bool delivered = false;
    co_await park([&](Waiter* waiter) {
      Waiter* receiver = nullptr;
      std::unique_lock guard(state_->mutex);
      if (!state_->receiver_alive) {
        guard.unlock();
        waiter->wake();
        return;
      }
      if (state_->pending.empty() && state_->buffer.size() < state_->capacity) {
        // Room was made after try_send looked.
        state_->buffer.push_back(std::move(value));
        delivered = true;
        receiver = std::exchange(state_->receiver_waiter, nullptr);
        guard.unlock();
        waiter->wake();
        if (receiver) receiver->wake();
        return;
      }
      state_->pending.push_back({waiter, &value, &delivered});
    });
    co_return delivered;
  }

  // send() for threads that are not coroutines: blocks the calling thread while the buffer is
  // full. Returns false, dropping the value, when the receiver is gone (also while waiting).
  // Any number of threads may block on one sender object at once.
  bool send_blocking(T value) {
    if (auto result = try_send(value); result || result.error() == ChannelErrc::closed) {
      return result.has_value();
    }
    channel_detail::ThreadWaiter waiter;
    bool delivered = false;
    {
      std::unique_lock guard(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->pending.empty() && state_->buffer.size() < state_->capacity) {
        // Room was made after try_send looked.
        state_->buffer.push_back(std::move(value));
        Waiter* receiver = std::exchange(state_->receiver_waiter, nullptr);
        guard.unlock();
        if (receiver) receiver->wake();
        return true;
      }
      state_->pending.push_back({&waiter, &value, &delivered});
    }
    // The receiver sets `delivered` under the channel's mutex before it wakes us.
    waiter.wait();
    return delivered;
  }

  // Buffers `value` now, or fails with ChannelErrc::full (value left in place) or
  // ChannelErrc::closed (the receiver is gone).
  boost::system::result<void> try_send(T& value) {
    Waiter* receiver;
    {
      std::lock_guard guard(state_->mutex);
      if (!state_->receiver_alive) return make_error_code(ChannelErrc::closed);
      if (!state_->pending.empty() || state_->buffer.size() >= state_->capacity) {
        return make_error_code(ChannelErrc::full);
      }
      state_->buffer.push_back(std::move(value));
      receiver = std::exchange(state_->receiver_waiter, nullptr);
    }
    if (receiver) receiver->wake();
    return {};
  }
  boost::system::result<void> try_send(T&& value) { return try_send(value); }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t);
  explicit ChannelSender(std::shared_ptr<channel_detail::State<T>> state)
      : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    Waiter* receiver = nullptr;
    {
      std::lock_guard guard(state_->mutex);
      if (--state_->senders == 0) receiver = std::exchange(state_->receiver_waiter, nullptr);
    }
    if (receiver) receiver->wake();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// The receiving end: move-only, owned by one task, one recv() at a time. Closing it, or
// dropping it, makes every later send fail and ends the waits of parked senders.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The next value in buffer order; nothing once every sender is gone and the buffer is
  // empty. Completes on this coroutine's executor.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto result = try_recv();
      if (result) co_return std::move(*result);
      if (result.error() == ChannelErrc::closed) co_return std::nullopt;
      co_await park([this](Waiter* waiter) {
        std::unique_lock guard(state_->mutex);
        if (!state_->buffer.empty() || state_->senders == 0 || !state_->receiver_alive) {
          guard.unlock();
          waiter->wake();
        } else {
          state_->receiver_waiter = waiter;
        }
      });
    }
  }

  // The next value now, or ChannelErrc::empty, or ChannelErrc::closed (every sender gone
  // and nothing buffered, or this end closed).
  boost::system::result<T> try_recv() {
    Waiter* admitted;
    std::optional<T> value;
    {
      std::lock_guard guard(state_->mutex);
      if (state_->buffer.empty()) {
        const bool closed = state_->senders == 0 || !state_->receiver_alive;
        return make_error_code(closed ? ChannelErrc::closed : ChannelErrc::empty);
      }
      value.emplace(std::move(state_->buffer.front()));
      state_->buffer.pop_front();
      admitted = state_->admit_pending();
    }
    if (admitted) admitted->wake();
    return std::move(*value);
  }

  // Refuses every later send and drops what is buffered; parked senders complete with
  // false. Idempotent.
  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after the mutex is released
    WaiterList woken;
    {
      std::lock_guard guard(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->buffer);
      for (const auto& p : state_->pending) woken.push_back(p.waiter);
      state_->pending.clear();
    }
    woken.wake_all();
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace platform
