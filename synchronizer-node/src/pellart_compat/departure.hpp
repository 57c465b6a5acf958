// Departure: a Pellart connection has ended and its client leaves the island.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "synchronizer_node/pellart_compat/island.hpp"
#include "synchronizer_node/pellart_compat/relay_context.hpp"

namespace synchronizer_node::pellart_compat {

// The island-side steps of a departure. The record under `addr` is removed only when it is
// the ending connection's own (same outgoing queue): a record under that address from a newer
// connection stays. The others then get a users-left message, unless nobody is left; the tick
// task is stopped when the island is empty. Returns the number of clients left.
std::size_t depart_island(PellartIsland& island, const Endpoint& addr,
                          const OutgoingTx& outgoing_tx, TimePoint now);

// `connection` has ended and its client leaves its island; only the record it made is removed.
// The references must stay valid until the call completes.
boost::asio::awaitable<void> remove_client(const RelayContext& relay,
                                           const PellartConnection& connection);

}  // namespace synchronizer_node::pellart_compat
