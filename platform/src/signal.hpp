// A one-shot signal that ends a waiting task: fired by a send or by dropping the sender.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <utility>

namespace platform {

namespace signal_detail {
struct State;
}

class SignalSender;
class SignalReceiver;

std::pair<SignalSender, SignalReceiver> make_signal();

// The firing end: move-only, typically kept in the shared record of whatever the waiting
// task serves and used under that record's lock. send() fires the signal; destroying the
// sender fires it too, so a task is never left waiting on a signal nobody can send.
// Safe from any thread.
class SignalSender {
 public:
  SignalSender(SignalSender&&) noexcept = default;
  SignalSender& operator=(SignalSender&& other) noexcept {
    if (this != &other) {
      send();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SignalSender() { send(); }

  // Fires the signal; later calls do nothing.
  void send() noexcept;

 private:
  friend std::pair<SignalSender, SignalReceiver> make_signal();
  explicit SignalSender(std::shared_ptr<signal_detail::State> state) : state_(std::move(state)) {}

  std::shared_ptr<signal_detail::State> state_;
};

// The waiting end: move-only, owned by the one task that waits on it.
class SignalReceiver {
 public:
  SignalReceiver(SignalReceiver&&) noexcept = default;
  SignalReceiver& operator=(SignalReceiver&&) noexcept = default;

  bool fired() const noexcept;

  // Waits until the signal fires or `timer` (already given its expiry) expires,
  // whichever comes first, and tells whether the signal fired; a signal that fired
  // before the call, or together with the expiry, wins. The two sources race for one
  // shared completion, so nothing is cancelled in flight and nothing completes twice.
  // The timer must belong to the calling coroutine: only it may touch the timer.
  // Completes on the calling coroutine's executor.
  boost::asio::awaitable<bool> fired_before(boost::asio::steady_timer& timer);

 private:
  friend std::pair<SignalSender, SignalReceiver> make_signal();
  explicit SignalReceiver(std::shared_ptr<signal_detail::State> state)
      : state_(std::move(state)) {}

  std::shared_ptr<signal_detail::State> state_;
};

}  // namespace platform
