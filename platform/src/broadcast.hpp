// A bounded broadcast channel: every receiver sees every value sent after it subscribed.
#pragma once

#include "platform/channel_error.hpp"
#include "platform/waiter.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace platform {

template <class T>
class BroadcastReceiver;

namespace broadcast_detail {

// Shared by every sender and receiver of one channel; all fields under `mutex`.
template <class T>
struct State {
  struct Slot {
    std::size_t unread = 0;  // receivers that have not read this value yet
    std::optional<T> value;  // dropped once every receiver has read it
  };

  explicit State(std::size_t capacity) : slots(capacity) {}

  // Sequence number of the oldest value still held.
  std::uint64_t oldest() const noexcept {
    return next_seq > slots.size() ? next_seq - slots.size() : 0;
  }
  Slot& slot(std::uint64_t seq) noexcept { return slots[seq % slots.size()]; }

  std::mutex mutex;
  std::vector<Slot> slots;    // ring: value number n sits in slots[n % capacity]
  std::uint64_t next_seq = 0; // number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaiterList waiters;         // receivers parked in recv()
};

}  // namespace broadcast_detail

// The sending end. Copies share one channel; the channel is closed for its receivers
// once every copy is gone. Sending never waits: with `capacity` values unread by a
// receiver, the next value overwrites that receiver's oldest unread one.
//
// Values are handed to receivers as copies (the last receiver to read one gets it
// moved); for large values send a std::shared_ptr<const V>, so one object serves all.
// Each value is held until every receiver has read it or it is overwritten.
//
// All members are safe from any thread, on copies and on one object alike.
template <class T>
class BroadcastSender {
 public:
  // Throws std::invalid_argument when `capacity` is 0.
  explicit BroadcastSender(std::size_t capacity)
      : state_(capacity ? std::make_shared<broadcast_detail::State<T>>(capacity)
                        : throw std::invalid_argument("broadcast capacity must be at least 1")) {}

  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard guard(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Hands `value` to every current receiver and returns how many there are. With none,
  // the value is dropped and 0 is returned: the send failed and nobody will see it.
  std::size_t send(T value) const {
    std::optional<T> overwritten;  // destroyed after the mutex is released
    WaiterList woken;
    std::size_t receivers;
    {
      std::lock_guard guard(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      auto& slot = state_->slot(state_->next_seq);
      overwritten = std::move(slot.value);
      slot.value.emplace(std::move(value));
      slot.unread = receivers;
      ++state_->next_seq;
      state_->waiters.move_to(woken);
    }
    woken.wake_all();
    return receivers;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard guard(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard guard(state_->mutex);
    return state_->receivers;
  }

 private:
  void release() noexcept {
    if (!state_) return;
    WaiterList woken;
    {
      std::lock_guard guard(state_->mutex);
      if (--state_->senders == 0) state_->waiters.move_to(woken);
    }
    woken.wake_all();
    state_.reset();
  }

  std::shared_ptr<broadcast_detail::State<T>> state_;
};

// The receiving end, made by BroadcastSender::subscribe(). Move-only, owned by one task;
// one recv() at a time. Dropping it releases the values only it had left to read.
//
// Receive results, in this order of precedence:
//  - ChannelErrc::lagged: more than the capacity was sent since this receiver last read,
//    so unread values were overwritten. The receiver then moves on to the oldest value
//    still held, which the next call returns.
//  - a value: the next one in sending order.
//  - ChannelErrc::closed: every sender is gone and every held value has been read.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // Waits for the next result; completes on this coroutine's executor.
  boost::asio::awaitable<boost::system::result<T>> recv() {
    for (;;) {
      auto result = try_recv();
      if (result || result.error() != ChannelErrc::empty) co_return result;
      co_await park([this](Waiter* waiter) {
        std::unique_lock guard(state_->mutex);
        if (next_ < state_->next_seq || state_->senders == 0) {
          guard.unlock();
          waiter->wake();
        } else {
          state_->waiters.push_back(waiter);
        }
      });
    }
  }

  // The next result now, or ChannelErrc::empty when recv() would wait.
  boost::system::result<T> try_recv() {
    std::lock_guard guard(state_->mutex);
    const std::uint64_t oldest = state_->oldest();
    if (next_ < oldest) {
      next_ = oldest;
      return make_error_code(ChannelErrc::lagged);
    }
    if (next_ < state_->next_seq) {
      auto& slot = state_->slot(next_);
      --slot.unread;
      ++next_;
      if (slot.unread != 0) return *slot.value;
      // The last reader takes the value itself.
      T value = std::move(*slot.value);
      slot.value.reset();
      return value;
    }
    return make_error_code(state_->senders == 0 ? ChannelErrc::closed : ChannelErrc::empty);
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<broadcast_detail::State<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  void release() noexcept {
    if (!state_) return;
    std::vector<T> dropped;  // destroyed after the mutex is released
    {
      std::lock_guard guard(state_->mutex);
      for (std::uint64_t seq = std::max(next_, state_->oldest()); seq < state_->next_seq; ++seq) {
        auto& slot = state_->slot(seq);
        if (--slot.unread == 0) {
          dropped.push_back(std::move(*slot.value));
          slot.value.reset();
        }
      }
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<broadcast_detail::State<T>> state_;
  std::uint64_t next_;  // number of the next value this receiver reads
};

}  // namespace platform
