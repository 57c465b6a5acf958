// A periodic timer whose first tick is due at once and which makes up missed ticks.
#pragma once

#include "platform/signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>

namespace platform {

// Ticks are due at first, first + period, first + 2 * period, ... A tick that is already
// due when asked for completes at once, so ticks missed while the owner was held up are
// delivered back to back until the schedule is caught up; the schedule itself never
// shifts. Deadlines saturate at the clock's maximum instead of wrapping.
//
// Owned by one coroutine and used only from it; its waits run on the executor it was
// built with.
class IntervalTimer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kMinPeriod = std::chrono::milliseconds(1);
  // Far beyond any real schedule, yet deadline arithmetic on it cannot overflow.
  static constexpr Clock::duration kMaxPeriod = std::chrono::hours(24 * 365 * 100);

  // A period given in whole milliseconds (as protocols and settings give it), clamped to
  // [kMinPeriod, kMaxPeriod]; converting a huge count directly would wrap negative.
  static Clock::duration period_from_ms(std::uint64_t ms) noexcept;

  // The period is clamped to [kMinPeriod, kMaxPeriod]; the first tick is due at `first`.
  IntervalTimer(const boost::asio::any_io_executor& executor, Clock::duration period,
                Clock::time_point first = Clock::now());

  Clock::duration period() const noexcept { return period_; }
  // When the next tick is due.
  Clock::time_point deadline() const noexcept { return deadline_; }

  // Completes at the next tick. Cancelling the wait (operation_aborted) consumes no tick.
  boost::asio::awaitable<void> tick();

  // Completes at the next tick (true) or when `stop` fires first (false, no tick
  // consumed). A stop that has already fired wins over a tick that is due.
  boost::asio::awaitable<bool> tick(SignalReceiver& stop);

 private:
  void advance() noexcept;

  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point deadline_;  // of the next tick
};

}  // namespace platform
