// `status`: prints a report from a running node's HTTP API.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "synchronizer_node/main/cli.hpp"

namespace synchronizer_node {

// Each of the four requests gets this long, connection to last body byte; a node that takes
// longer to answer "/health" counts as not responding.
inline constexpr std::chrono::milliseconds kStatusRequestTimeout{10'000};

// Asks "/health", then prints the status, sessions and validators sections on standard output.
// A node that does not answer "/health" with 2xx is logged as not responding and is no error.
// Throws platform::Error when the status, sessions or validators cannot be read; the sections
// printed before that stay printed.
boost::asio::awaitable<void> check_status(
    StatusArgs args, std::chrono::milliseconds request_timeout = kStatusRequestTimeout);

}  // namespace synchronizer_node
