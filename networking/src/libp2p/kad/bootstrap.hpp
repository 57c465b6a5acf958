// When the DHT bootstraps: every `interval`, and `throttle` after peers newly enter the routing
// table (the first new peer arms it; more before it fires change nothing). Never while a
// bootstrap runs. Time is passed in.
#pragma once

#include <chrono>
#include <optional>

#include "networking/libp2p/kad/routing_table.hpp"

namespace networking::libp2p::kad {

class BootstrapSchedule {
 public:
  BootstrapSchedule(std::chrono::milliseconds interval, std::chrono::milliseconds throttle)
      : interval_(interval), throttle_(throttle) {}

  void start(TimePoint now) { periodic_ = now + interval_; }
  void on_new_peer(TimePoint now) {
    if (!throttled_) throttled_ = now + throttle_;
  }
  // Whether a bootstrap is due now; if so it counts as started.
  bool take_due(TimePoint now) {
    if (running_ || !periodic_ || now < next()) return false;
    running_ = true;
    throttled_.reset();
    return true;
  }
  // A bootstrap started by hand counts too.
  void started() {
    running_ = true;
    throttled_.reset();
  }
  void finished(TimePoint now) {
    running_ = false;
    periodic_ = now + interval_;
  }
  bool running() const noexcept { return running_; }
  // When the next one is due (before start(): never).
  TimePoint next() const {
    if (!periodic_) return TimePoint::max();
    return throttled_ && *throttled_ < *periodic_ ? *throttled_ : *periodic_;
  }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds throttle_;
  std::optional<TimePoint> periodic_;
  std::optional<TimePoint> throttled_;
  bool running_ = false;
};

}  // namespace networking::libp2p::kad
