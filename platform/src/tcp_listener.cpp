/*
 * Opens listening acceptors, stopping at the first failed step, and splits accept errors into
 * those of one connection and the rest.
 */
#include "platform/tcp_listener.hpp"

#include <boost/asio/error.hpp>

namespace platform {

boost::asio::ip::tcp::acceptor listen_tcp(const boost::asio::any_io_executor& executor,
                                          const boost::asio::ip::tcp::endpoint& endpoint,
                                          boost::system::error_code& error, int backlog) {
  boost::asio::ip::tcp::acceptor acceptor(executor);
  // Cleared first, so each later step runs only while all earlier ones succeeded; on failure the
  // acceptor is returned as far as it got.
  error = {};
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(backlog, error);
  return acceptor;
}

bool accept_error_concerns_one_connection(const boost::system::error_code& error) {
  namespace e = boost::asio::error;
  return error == e::connection_aborted || error == e::connection_reset ||
         error == e::connection_refused || error == e::interrupted || error == e::try_again;
}

}  // namespace platform
