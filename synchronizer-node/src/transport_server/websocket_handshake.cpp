/*
 * Reads one WebSocket upgrade request into a fixed-size buffer and lets Beast write the answer,
 * while a timer on the same executor closes the socket if both have not finished within the
 * timeout. The coroutine and the timer's handler share a small state through a shared pointer, so
 * the handler, which can run after the coroutine has returned, still finds it alive.
 */
#include "synchronizer_node/transport_server/websocket_handshake.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace synchronizer_node::transport_server {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<error_code> accept_websocket_handshake(asio::ip::tcp::socket& socket,
                                                       std::string& received,
                                                       std::chrono::steady_clock::duration timeout) {
  // A request that does not fit in these bytes makes the read fail.
  boost::beast::flat_static_buffer<kMaxHandshakeRequest> buffer;
  boost::beast::http::request_parser<boost::beast::http::empty_body> request;
  // The timer's handler runs on the connection's strand like this coroutine; `state` tells it
  // whether the handshake is still under way.
  enum class Handshake { under_way, done, timed_out };
  auto state = std::make_shared<Handshake>(Handshake::under_way);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(timeout);
  timer.async_wait([&socket, state](const error_code& error) {
    if (error || *state != Handshake::under_way) return;
    *state = Handshake::timed_out;
    error_code ignored;
    socket.close(ignored);
  });
  auto [read_error, size] = co_await boost::beast::http::async_read(
      socket, buffer, request, asio::as_tuple(asio::use_awaitable));
  error_code error = read_error;
  if (!error) {
    // Whatever the read took in beyond the request headers is the client's first data.
    const auto rest = buffer.data();
    received.append(static_cast<const char*>(rest.data()), rest.size());
    // Beast writes the answer; the stream lives only for that, over the socket it borrows.
    boost::beast::websocket::stream<asio::ip::tcp::socket&, false> ws(socket);
    auto [accept_error] = co_await ws.async_accept(request.get(), asio::as_tuple(asio::use_awaitable));
    error = accept_error;
  }
  // Cancelling makes a pending handler see an error and leave the socket alone.
  timer.cancel();
  // A timeout is reported as such whatever error the closed socket gave the read or accept.
  if (*state == Handshake::timed_out) co_return error_code(boost::beast::error::timeout);
  *state = Handshake::done;
  co_return error;
}

}  // namespace synchronizer_node::transport_server
