#include "platform/signal.hpp"

#include "platform/waiter.hpp"

#include <cstdint>
#include <mutex>

namespace platform {

namespace signal_detail {

// Shared by the two ends and by the timer handler of the wait in progress; all fields
// under `mutex`.
struct State {
  std::mutex mutex;
  bool fired = false;
  Waiter* waiter = nullptr;  // the receiver parked in fired_before
  std::uint64_t round = 0;   // numbers the waits, so a late timer handler wakes nobody
  bool expired = false;      // the timer of the current round has expired
};

}  // namespace signal_detail

std::pair<SignalSender, SignalReceiver> make_signal() {
  auto state = std::make_shared<signal_detail::State>();
  return {SignalSender(state), SignalReceiver(state)};
}

void SignalSender::send() noexcept {
  if (!state_) return;
  Waiter* waiter;
  {
    std::lock_guard guard(state_->mutex);
    state_->fired = true;
    waiter = std::exchange(state_->waiter, nullptr);
  }
  if (waiter) waiter->wake();
}

bool SignalReceiver::fired() const noexcept {
  std::lock_guard guard(state_->mutex);
  return state_->fired;
}

boost::asio::awaitable<bool> SignalReceiver::fired_before(boost::asio::steady_timer& timer) {
  std::shared_ptr<signal_detail::State> state = state_;
  std::uint64_t round = 0;
  {
    std::lock_guard guard(state->mutex);
    if (!state->fired) {
      round = ++state->round;
      state->expired = false;
    }
  }
  if (round == 0) co_return true;
  timer.async_wait([state, round](const boost::system::error_code&) {
    Waiter* waiter = nullptr;
    {
      std::lock_guard guard(state->mutex);
      if (state->round != round) return;
      state->expired = true;
      waiter = std::exchange(state->waiter, nullptr);
    }
    if (waiter) waiter->wake();
  });
  co_await park([&state](Waiter* waiter) {
    std::unique_lock guard(state->mutex);
    if (state->fired || state->expired) {
      guard.unlock();
      waiter->wake();
    } else {
      state->waiter = waiter;
    }
  });
  // When the signal won, the timer's handler is still pending; it runs with
  // operation_aborted and finds nobody to wake.
  timer.cancel();
  co_return fired();
}

}  // namespace platform
