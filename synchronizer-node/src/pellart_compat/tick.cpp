#include "synchronizer_node/pellart_compat/tick.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/interval_timer.hpp"
#include "platform/runtime.hpp"

namespace synchronizer_node::pellart_compat {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

bool tick_island(PellartIsland& island, std::uint64_t generation, TimePoint now) {
  // A stream whose signal is gone may still come due once before it is dropped; it must not
  // send that tick, nor stop the signal of the stream that replaced it.
  if (!island.ticks_with(generation)) return false;
  const double t = island.advance_time(now);
  if (!island.clients.empty()) island.broadcast(tick_text(t, island.id_json));
  if (!island.clients.empty()) return true;
  island.stop_ticks();
  return false;
}

void start_tick_task(PellartIslandRegistry& registry, std::string_view key,
                     const IslandHandle& handle, PellartIsland& island) {
  island.stop_ticks();
  const std::uint64_t generation = island.tick_generation + 1;
  TickStop stop = registry.tick_wheel(key).schedule(
      handle, generation, platform::IntervalTimer::period_from_ms(island.tick_ms), registry.now());
  island.install_tick_signal(std::move(stop));
}

TickWheel::TickWheel(asio::any_io_executor strand, IslandClock clock)
    : strand_(std::move(strand)), clock_(std::move(clock)), timer_(strand_) {}

TickStop TickWheel::schedule(IslandHandle handle, std::uint64_t generation, Duration period,
                             TimePoint first) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    insert(id, Stream{std::move(handle), generation, period, first});
  }
  // The first tick is due at once (the JOIN that asked still holds the island, so it comes
  // just after), and the timer may be set for later.
  poke();
  return TickStop([weak = weak_from_this(), id] {
    if (const auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->cancel(id);
    }
  });
}

void TickWheel::insert(std::uint64_t id, Stream stream) {
  const auto at = schedule_.emplace(stream.deadline, id);
  streams_.insert_or_assign(id, std::pair{std::move(stream), at});
}

void TickWheel::cancel(std::uint64_t id) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return;  // ended, or being ticked: its generation ends it
  schedule_.erase(found->second.second);
  streams_.erase(found);
}

std::size_t TickWheel::streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

void TickWheel::poke() {
  asio::post(strand_, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->run_due(self->clock_());
  });
}

void TickWheel::run_due(TimePoint now) {
  std::vector<std::pair<std::uint64_t, Stream>> due;
  {
    std::lock_guard lock(mutex_);
    while (!schedule_.empty() && schedule_.begin()->first <= now) {
      const std::uint64_t id = schedule_.begin()->second;
      schedule_.erase(schedule_.begin());
      const auto found = streams_.find(id);
      due.emplace_back(id, std::move(found->second.first));
      streams_.erase(found);
    }
  }
  for (auto& [id, stream] : due) {
    if (auto guard = stream.island->try_write()) {
      tick(id, std::move(stream), **guard, now);
      continue;
    }
    // Held by a SEND, a JOIN or a departure: this tick waits for it, the others do not.
    platform::spawn(strand_, [](std::shared_ptr<TickWheel> self, std::uint64_t id,
                                Stream stream) -> asio::awaitable<void> {
      const IslandHandle island = stream.island;
      auto guard = co_await island->write();
      self->tick(id, std::move(stream), *guard, self->clock_());
      guard.unlock();
      self->arm();
    }(shared_from_this(), id, std::move(stream)));
  }
  arm();
}

void TickWheel::tick(std::uint64_t id, Stream stream, PellartIsland& island, TimePoint now) {
  // Every tick that has fallen due goes out, back to back: the schedule never shifts.
  while (stream.deadline <= now) {
    if (!tick_island(island, stream.generation, now)) return;
    stream.deadline = stream.deadline > TimePoint::max() - stream.period ? TimePoint::max()
                                                                         : stream.deadline + stream.period;
  }
  std::lock_guard lock(mutex_);
  insert(id, std::move(stream));
}

void TickWheel::arm() {
  TimePoint next;
  {
    std::lock_guard lock(mutex_);
    if (schedule_.empty()) return;
    next = schedule_.begin()->first;
  }
  // The schedule is in island time; the timer waits the same span on the steady clock.
  const Duration wait = std::max(next - clock_(), Duration::zero());
  timer_.expires_after(wait);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    if (const auto self = weak.lock()) self->run_due(self->clock_());
  });
}

}  // namespace synchronizer_node::pellart_compat
