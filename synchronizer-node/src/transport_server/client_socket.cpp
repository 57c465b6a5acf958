/*
 * Implements ClientSocket over an accepted TCP socket: nonblocking recv and sendmsg straight on
 * the descriptor, plus readiness waits through Asio's async_wait. receive and send never block;
 * when nothing can move they return would_block, and the session waits for readable or writable
 * before trying again. Each wait kind has its own cancellation signal, so cancel_wait can end one
 * without touching the other. The base class's when_readable spawns a coroutine around wait, while
 * the TCP override registers a plain handler so an idle connection holds no coroutine.
 */
#include "synchronizer_node/transport_server/client_socket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime.hpp"

namespace synchronizer_node::transport_server {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Must be called straight after the failing system call, before anything else can overwrite errno.
error_code last_error() { return {errno, boost::system::system_category()}; }

// Backs the base when_readable: one readable wait, then the callback with its result,
// operation_aborted included.
asio::awaitable<void> wait_then(ClientSocket& socket, std::function<void(error_code)> ready) {
  const error_code error = co_await socket.wait(ClientSocket::Wait::readable);
  ready(error);
}

class TcpClientSocket final : public ClientSocket {
 public:
  explicit TcpClientSocket(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  Transfer receive(std::span<char> into) override {
    for (;;) {
      // A closed socket has no usable descriptor, so this reports bad_descriptor without calling
      // recv.
      if (!socket_.is_open()) return {0, asio::error::bad_descriptor};
      const ssize_t got = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
      // A result of 0 is the peer ending its stream; a call interrupted by a signal is simply
      // retried.
      if (got >= 0) return {static_cast<std::size_t>(got), {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, asio::error::would_block};
      return {0, last_error()};
    }
  }

  Transfer send(std::span<const iovec> pieces) override {
    for (;;) {
      if (!socket_.is_open()) return {0, asio::error::bad_descriptor};
      msghdr message{};
      message.msg_iov = const_cast<iovec*>(pieces.data());
      // sendmsg accepts at most IOV_MAX pieces; the caller learns of the rest from a byte count
      // below its total and sends them next time.
      message.msg_iovlen = std::min<std::size_t>(pieces.size(), IOV_MAX);
      // MSG_NOSIGNAL makes a write to a vanished peer fail with EPIPE instead of raising SIGPIPE;
      // MSG_DONTWAIT keeps the call from blocking.
      const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return {static_cast<std::size_t>(sent), {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, asio::error::would_block};
      return {0, last_error()};
    }
  }

  asio::awaitable<error_code> wait(Wait kind) override {
    // A wait Asio cannot complete at once re-arms the descriptor, which reports bytes or room
    // that came meanwhile, so nothing is missed between the last receive or send and this.
    asio::cancellation_signal& cancel = kind == Wait::readable ? read_cancel_ : write_cancel_;
    // as_tuple returns the error as a value instead of throwing, so a cancelled wait comes back as
    // operation_aborted.
    auto [error] = co_await socket_.async_wait(
        kind == Wait::readable ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    co_return error;
  }

  void when_readable(const asio::any_io_executor&, std::function<void(error_code)> ready) override {
    // The socket's executor is the connection's strand, so the handler runs there.
    socket_.async_wait(asio::socket_base::wait_read,
                       asio::bind_cancellation_slot(read_cancel_.slot(),
                                                    [ready = std::move(ready)](const error_code& error) {
                                                      ready(error);
                                                    }));
  }

  // Terminal cancellation of whatever wait is bound to that signal; with none pending the emit has
  // no effect.
  void cancel_wait(Wait kind) override {
    (kind == Wait::readable ? read_cancel_ : write_cancel_).emit(asio::cancellation_type::terminal);
  }

  void shutdown_send() override {
    error_code ignored;
    // Errors, such as a connection the peer already reset, are ignored.
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  void close() override {
    error_code ignored;
    // Waits still pending complete with operation_aborted.
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
  // read_cancel_ serves both wait(readable) and when_readable, so cancel_wait(readable) ends
  // either.
  asio::cancellation_signal read_cancel_;
  asio::cancellation_signal write_cancel_;
};

}  // namespace

void ClientSocket::when_readable(const asio::any_io_executor& strand, std::function<void(error_code)> ready) {
  platform::spawn(strand, wait_then(*this, std::move(ready)));
}

std::unique_ptr<ClientSocket> make_tcp_client_socket(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpClientSocket>(std::move(socket));
}

}  // namespace synchronizer_node::transport_server
