#include "synchronizer_node/pellart_compat/tick.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/interval_timer.hpp"

namespace synchronizer_node::pellart_compat {

bool tick_island(PellartIsland& island, std::uint64_t generation, TimePoint now) {
  // A task whose signal is gone may still see one due tick before it notices; it must not
  // send it, nor stop the signal of the task that replaced it.
  if (!island.ticks_with(generation)) return false;
  const double t = island.advance_time(now);
  if (!island.clients.empty()) island.broadcast(tick_text(t, island.id_json));
  if (!island.clients.empty()) return true;
  island.stop_ticks();
  return false;
}

void start_tick_task(PellartIslandRegistry& registry, const IslandHandle& handle,
                     PellartIsland& island) {
  island.stop_ticks();
  auto [sender, receiver] = platform::make_signal();
  const std::uint64_t generation = island.install_tick_signal(std::move(sender));
  registry.spawn(tick_task(std::move(receiver), handle,
                           platform::IntervalTimer::period_from_ms(island.tick_ms), generation,
                           registry.clock()));
}

boost::asio::awaitable<void> tick_task(platform::SignalReceiver signal, IslandHandle handle,
                                       std::chrono::steady_clock::duration period,
                                       std::uint64_t generation, IslandClock clock) {
  platform::IntervalTimer timer(co_await boost::asio::this_coro::executor, period);
  while (co_await timer.tick(signal)) {
    auto island = co_await handle->write();
    if (!tick_island(*island, generation, clock())) co_return;
  }
}

}  // namespace synchronizer_node::pellart_compat
