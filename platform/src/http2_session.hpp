// The HTTP/2 side of the HTTP server: one nghttp2 server session per connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_router.hpp"
#include "platform/http_server.hpp"

namespace platform {

// The most request body bytes one connection may hold at once, over all its streams (bodies
// being received and bodies whose handler is still running). A stream that would take the
// connection past it, and any new stream while it is reached, is refused with RST_STREAM
// REFUSED_STREAM (the request was not processed; the client may send it again). Without it,
// 100 concurrent streams of up to kMaxRequestBody each would let one connection hold 200 MiB.
inline constexpr std::size_t kMaxBufferedRequestBodies = std::size_t{4} << 20;

// The client connection preface of HTTP/2 with prior knowledge (RFC 9113, section 3.4).
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one connection whose first bytes were the HTTP/2 preface. `received` holds every
// byte read from the socket so far (the preface included). Runs on the socket's executor,
// which must be a strand; returns when the connection is closed.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         boost::asio::ip::tcp::endpoint peer,
                                         std::shared_ptr<const Router> router,
                                         HttpServerOptions options);

// The value of a Date header for now, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; formatted once a
// second per thread. Valid until the calling thread asks again.
std::string_view http_date_now();

}  // namespace platform
