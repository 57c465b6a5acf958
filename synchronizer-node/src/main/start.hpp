// `start`: builds and starts every service of the node, then serves the HTTP API for ever.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "synchronizer_node/main/cli.hpp"

namespace synchronizer_node {

// Completes only with a start-up failure, thrown as platform::Error.
boost::asio::awaitable<void> start_synchronizer(StartArgs args);

}  // namespace synchronizer_node
