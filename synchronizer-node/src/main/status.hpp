// `status`: prints a report from a running node's HTTP API.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "synchronizer_node/main/cli.hpp"

namespace synchronizer_node {

// Throws platform::Error when the status, sessions or validators cannot be read.
boost::asio::awaitable<void> check_status(StatusArgs args);

}  // namespace synchronizer_node
