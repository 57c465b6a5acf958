/*
 * Removes a departed connection's client from its island while holding the island's write lock,
 * tells the remaining clients who left, stops the tick task once the island is empty, and logs the
 * departure with the remaining count.
 */
#include "synchronizer_node/pellart_compat/departure.hpp"

#include "platform/socket_address.hpp"

#include "platform/log.hpp"

namespace synchronizer_node::pellart_compat {

std::size_t depart_island(PellartIsland& island, const Endpoint& addr,
                          const OutgoingTx& outgoing_tx, TimePoint now) {
  // Null when the record under addr belongs to another connection; then nobody is told anything.
  const std::optional<PellartClient> left = island.take_client(addr, outgoing_tx);
  if (left && !island.clients.empty()) {
    const double t = island.advance_time(now);
    const std::string payload = users_payload(island.synced_clients(), UsersChange::left,
                                              left->user, island.clients.size());
    island.broadcast(island.log_users_message(t, payload));
  }
  const std::size_t remaining = island.clients.size();
  // Checked even when nothing was removed, so an island found empty still has its ticks stopped.
  if (island.clients.empty()) island.stop_ticks();
  return remaining;
}

boost::asio::awaitable<void> remove_client(const RelayContext& relay,
                                           const PellartConnection& connection) {
  const IslandHandle handle = relay.islands->get(connection.island_key);
  if (!handle) co_return;
  auto island = co_await handle->write();
  const std::size_t remaining =
      depart_island(*island, connection.addr, connection.outgoing_tx, relay.islands->now());
  LOG_INFO("PELLART DISCONNECT: session={} peer={} remaining={}", short_key(connection.island_key),
           platform::socket_address_text(connection.addr), remaining);
}

}  // namespace synchronizer_node::pellart_compat
