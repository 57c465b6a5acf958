// The server side of a client's WebSocket opening handshake (RFC 6455 section 4.2), bounded in
// time. The request path, the Origin and any subprotocol are not examined, and no subprotocol
// is selected.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace synchronizer_node::transport_server {

// The opening handshake's request must fit in this many bytes, as with Beast's own accept.
inline constexpr std::size_t kMaxHandshakeRequest = 1536;

// Reads the upgrade request on `socket` and answers it, both within `timeout`: when that runs
// out the socket is closed and the result is Beast's timeout error. Bytes the client sent
// behind its request (its first frames) are appended to `received`. Runs on the socket's
// executor; `socket` and `received` must outlive the call.
boost::asio::awaitable<boost::system::error_code> accept_websocket_handshake(
    boost::asio::ip::tcp::socket& socket, std::string& received,
    std::chrono::steady_clock::duration timeout);

}  // namespace synchronizer_node::transport_server
