// Writes the node's events as log lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/broadcast.hpp"
#include "synchronizer_node/node/node.hpp"

namespace synchronizer_node {

// Logs each event of `events` in the order they arrive (Registered writes nothing). Ends
// silently at the first receive error: the broadcast closed, or this receiver fell more than
// the capacity behind. Nothing restarts it.
boost::asio::awaitable<void> event_logger_task(
    platform::BroadcastReceiver<node::SynchronizerEvent> events);

}  // namespace synchronizer_node
