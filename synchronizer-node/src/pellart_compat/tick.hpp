// The tick task: while an island has clients, it sends them the island time at a fixed period.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "synchronizer_node/pellart_compat/island.hpp"

namespace synchronizer_node::pellart_compat {

// One tick, under the island lock: sends TICK to every synced client. False when the task of
// `generation` is to end: its signal was taken out (a TICKS, the last departure) or replaced
// by a newer task's, or the island has no clients left, in which case the signal is stopped.
bool tick_island(PellartIsland& island, std::uint64_t generation, TimePoint now);

// Installs a new tick signal in `island` (the locked value of `handle`) and starts its tick
// task with the island's current period. Any earlier signal is stopped first, so an island
// never has two tick streams.
void start_tick_task(PellartIslandRegistry& registry, const IslandHandle& handle,
                     PellartIsland& island);

// The task itself: ticks at once, then every `period`, making up missed ticks back to back,
// until its signal fires (or its sender is dropped) or tick_island says to end.
boost::asio::awaitable<void> tick_task(platform::SignalReceiver signal, IslandHandle handle,
                                       std::chrono::steady_clock::duration period,
                                       std::uint64_t generation, IslandClock clock);

}  // namespace synchronizer_node::pellart_compat
