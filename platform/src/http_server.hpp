// The HTTP server shared by the node's endpoints: HTTP/1.1 with keep-alive, and HTTP/2 without
// TLS for clients that open with the HTTP/2 preface, both dispatching into one Router.
//
//   auto server = platform::HttpServer::bind(endpoint, std::move(router));  // throws Error
//   LOG_INFO("... listening on {}", address);
//   co_await server.serve();  // for ever
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "platform/http_router.hpp"

namespace platform {

struct HttpServerOptions {
  // How long a request head may take: for a new connection from its accept, for a later
  // request on a kept-alive connection from its first byte.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  // How long a connection may go without a byte moving while no handler is running: between
  // requests, within a body, within a response write.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
};

// Owns the listening socket. serve() runs on whatever executor awaits it; each accepted
// connection is its own task on a strand of the runtime's workers, and the router is shared
// read-only by all of them. The server must outlive serve().
class HttpServer {
 public:
  // Opens, binds and listens on `endpoint` (port 0 picks a free one). Throws Error carrying
  // the operating system's message ("Address already in use") when that fails. Needs a
  // running Runtime.
  static HttpServer bind(const boost::asio::ip::tcp::endpoint& endpoint, Router router,
                         HttpServerOptions options = {});

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts connections for ever. An accept failure that concerns only the one connection
  // (refused, aborted, reset) is skipped; any other is logged at ERROR ("accept error: ...")
  // and accepting resumes after 1 s.
  boost::asio::awaitable<void> serve();

 private:
  HttpServer(boost::asio::any_io_executor executor, boost::asio::ip::tcp::acceptor acceptor,
             Router router, HttpServerOptions options);

  boost::asio::any_io_executor executor_;  // the workers; connections get strands of it
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const Router> router_;
  HttpServerOptions options_;
};

}  // namespace platform
