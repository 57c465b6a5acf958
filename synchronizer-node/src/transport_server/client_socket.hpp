// The byte stream under one client's WebSocket once its handshake is done, as the session uses
// it: reads and sends that never wait, and waits for the socket to become readable or
// writable. The session does everything else (frames, deadlines, the order of its sources), so
// a stand-in for the socket in tests can walk every path of the session.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace synchronizer_node::transport_server {

// Owned by one connection and used only on its strand.
class ClientSocket {
 public:
  // What one receive or send moved. Receive: bytes > 0, or 0 with no error when the peer
  // ended its stream. Either: 0 with would_block when nothing could move now.
  struct Transfer {
    std::size_t bytes = 0;
    boost::system::error_code error;
  };
  enum class Wait { readable, writable };

  virtual ~ClientSocket() = default;

  // Whatever has arrived, up to the size of `into`.
  virtual Transfer receive(std::span<char> into) = 0;
  // As much of `pieces`, in order, as the socket takes now.
  virtual Transfer send(std::span<const iovec> pieces) = 0;
  // Completes once the socket can be read (data, the end, or an error to tell) or written.
  // One wait of each kind at a time; cancel_wait ends one with operation_aborted.
  virtual boost::asio::awaitable<boost::system::error_code> wait(Wait kind) = 0;
  virtual void cancel_wait(Wait kind) = 0;
  // Calls `ready` once, on `strand` (the connection's), when the socket can be read (data, the
  // end, or an error to tell), or with operation_aborted once it is closed. An idle connection
  // waits with nothing else: no coroutine is held for it. This one spawns a coroutine around
  // wait(); the TCP socket waits on the descriptor itself.
  virtual void when_readable(const boost::asio::any_io_executor& strand,
                             std::function<void(boost::system::error_code)> ready);
  // Ends the sending half (after a Close frame); reads still work.
  virtual void shutdown_send() = 0;
  // Closes the connection; waits in progress end.
  virtual void close() = 0;
};

// The real one, on the accepted TCP socket (its executor is the connection's strand).
std::unique_ptr<ClientSocket> make_tcp_client_socket(boost::asio::ip::tcp::socket socket);

}  // namespace synchronizer_node::transport_server
