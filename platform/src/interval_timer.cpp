/*
 * Implements IntervalTimer's fixed schedule. The constructor clamps the period, each tick waits on
 * the steady_timer only while the deadline is still ahead, and advance moves the deadline one
 * period on, saturating at the clock's maximum.
 */
#include "platform/interval_timer.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace platform {

// Clamps the unsigned count before converting it to signed: 0 becomes 1 ms, and a count past
// kMaxPeriod, such as the uint64 maximum, becomes kMaxPeriod.
IntervalTimer::Clock::duration IntervalTimer::period_from_ms(std::uint64_t ms) noexcept {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPeriod).count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(ms, 1, kMaxMs)));
}

IntervalTimer::IntervalTimer(const boost::asio::any_io_executor& executor,
                             Clock::duration period, Clock::time_point first)
    : timer_(executor), period_(std::clamp(period, kMinPeriod, kMaxPeriod)), deadline_(first) {}

void IntervalTimer::advance() noexcept {
  deadline_ = deadline_ > Clock::time_point::max() - period_ ? Clock::time_point::max()
                                                            : deadline_ + period_;
}

boost::asio::awaitable<void> IntervalTimer::tick() {
  if (Clock::now() < deadline_) {
    timer_.expires_at(deadline_);
    // If this wait throws on cancellation, advance below is skipped and the deadline stays put.
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  advance();
}

boost::asio::awaitable<bool> IntervalTimer::tick(SignalReceiver& stop) {
  bool stopped = stop.fired();
  if (!stopped && Clock::now() < deadline_) {
    timer_.expires_at(deadline_);
    stopped = co_await stop.fired_before(timer_);
  }
  if (!stopped) advance();
  co_return !stopped;
}

}  // namespace platform
