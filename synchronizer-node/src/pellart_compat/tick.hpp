// Island ticks: while an island has clients, it sends them the island time at a fixed period.
//
// The ticks of many islands are served by a few tick wheels (one per worker, islands spread
// over them by key) rather than by a timer and a task per island: each wheel keeps its
// islands' next ticks in deadline order and, when its one timer fires, ticks every island
// that is due in one pass. The wheels read the island clock, so passing time in (a test's
// clock) moves the ticks as it moves island time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "synchronizer_node/pellart_compat/island.hpp"

namespace synchronizer_node::pellart_compat {

// One tick, under the island lock: sends TICK to every synced client. False when the stream of
// `generation` is to end: its signal was taken out (a TICKS, the last departure) or replaced
// by a newer stream's, or the island has no clients left, in which case the signal is stopped.
bool tick_island(PellartIsland& island, std::uint64_t generation, TimePoint now);

// Installs a new tick signal in `island` (the locked value of `handle`, under `key`) and starts
// its ticks with the island's current period: the first at once, then one per period. Any
// earlier signal is stopped first, so an island never has two tick streams.
void start_tick_task(PellartIslandRegistry& registry, std::string_view key,
                     const IslandHandle& handle, PellartIsland& island);

// The next ticks of a share of the islands. Shared by the registry and its own timer's handler;
// safe from any thread. Its passes run on its strand.
class TickWheel : public std::enable_shared_from_this<TickWheel> {
 public:
  TickWheel(boost::asio::any_io_executor strand, IslandClock clock);

  // Ticks `handle` (its stream `generation`) at `first` and then every `period`; ticks that
  // fall due while the wheel or the island is held up are made up back to back. The stream
  // ends when the returned stop is stopped or dropped, or when tick_island says so.
  TickStop schedule(IslandHandle handle, std::uint64_t generation,
                    std::chrono::steady_clock::duration period, TimePoint first);

  // Ticks every island due by `now`, on the wheel's strand. An island whose lock another
  // operation holds is ticked by a task of its own once the lock is free. The timer calls
  // this; so can a test that runs the strand's context itself.
  void run_due(TimePoint now);
  // run_due at the clock's now, soon, on the strand. Safe from any thread.
  void poke();

  // Streams scheduled and not ended.
  std::size_t streams() const;

 private:
  struct Stream {
    IslandHandle island;
    std::uint64_t generation;
    std::chrono::steady_clock::duration period;
    TimePoint deadline;
  };
  using Schedule = std::multimap<TimePoint, std::uint64_t>;  // deadline -> stream id

  // Under mutex_.
  void insert(std::uint64_t id, Stream stream);
  void cancel(std::uint64_t id);
  // Ticks one due stream with its island locked; back into the schedule unless it ended.
  void tick(std::uint64_t id, Stream stream, PellartIsland& island, TimePoint now);
  // Sets the timer for the earliest deadline (on the strand).
  void arm();

  const boost::asio::any_io_executor strand_;
  const IslandClock clock_;
  boost::asio::steady_timer timer_;  // used on the strand only
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  Schedule schedule_;
  std::unordered_map<std::uint64_t, std::pair<Stream, Schedule::iterator>> streams_;
};

}  // namespace synchronizer_node::pellart_compat
