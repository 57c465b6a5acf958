#include "networking/libp2p/byte_stream.hpp"

#include <atomic>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace networking::libp2p {

namespace asio = boost::asio;

namespace {
std::atomic<bool> tcp_nodelay_for_tests{false};
}  // namespace

void testing::set_tcp_nodelay_for_tests(bool on) noexcept { tcp_nodelay_for_tests.store(on); }

TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  if (tcp_nodelay_for_tests.load()) {
    boost::system::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
}

asio::awaitable<std::size_t> TcpByteStream::read_some(std::span<std::uint8_t> out,
                                                      boost::system::error_code& error) {
  error = {};
  const std::size_t n = co_await socket_.async_read_some(
      asio::buffer(out.data(), out.size()), asio::redirect_error(asio::use_awaitable, error));
  // Nagle is on, so the sender holds the short tail of a burst until what went before is
  // acknowledged; a delayed acknowledgement would stall every window for 40 ms. The kernel
  // leaves quick-ACK mode by itself, so it is asked again after each read.
  if (!error) {
    const int on = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
  co_return n;
}

asio::awaitable<void> TcpByteStream::write(std::span<const asio::const_buffer> buffers,
                                           boost::system::error_code& error) {
  error = {};
  // Asio's own completion conditions hand the kernel at most 64 KiB per call, which would cut
  // a burst of frames into several sends (each waking the reader for a piece of a frame); the
  // whole remainder is offered each time instead.
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  const auto remainder = [total](const boost::system::error_code& failed, std::size_t written) -> std::size_t {
    return failed ? 0 : total - written;
  };
  co_await asio::async_write(socket_, buffers, remainder, asio::redirect_error(asio::use_awaitable, error));
}

void TcpByteStream::close() noexcept {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace networking::libp2p
