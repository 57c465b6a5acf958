// Listening TCP sockets: the bind step and the accept-error rule shared by every server.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace platform {

// An acceptor bound and listening on `endpoint` (address reuse on) with room for `backlog`
// connections waiting to be accepted, or the error of the first step that failed, in `error`.
boost::asio::ip::tcp::acceptor listen_tcp(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint,
    boost::system::error_code& error,
    int backlog = boost::asio::socket_base::max_listen_connections);

// Accept failures that belong to the one connection being accepted (it went away while
// queued): the next one is accepted at once. Anything else (out of descriptors or memory) is
// worth a pause before accepting again.
bool accept_error_concerns_one_connection(const boost::system::error_code& error);

}  // namespace platform
