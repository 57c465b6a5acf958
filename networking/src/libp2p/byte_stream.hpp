// The ordered byte stream a connection runs on: a TCP socket, or in tests an in-memory pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace networking::libp2p {

// One read and one write may be pending at a time; all calls come from the connection's
// strand. close() ends both directions and makes pending operations complete with an error.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte, or an error (end of stream is boost::asio::error::eof).
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out,
                                                        boost::system::error_code& error) = 0;
  // All of `buffers`, in one gathered write where the kernel takes it.
  virtual boost::asio::awaitable<void> write(std::span<const boost::asio::const_buffer> buffers,
                                             boost::system::error_code& error) = 0;
  virtual void close() noexcept = 0;
};

namespace testing {
// For benchmarks that measure what Nagle costs: TCP streams made after this call turn it off
// (on) or keep it (off, the default). The overlay itself always keeps Nagle on.
void set_tcp_nodelay_for_tests(bool on) noexcept;
}  // namespace testing

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(boost::asio::ip::tcp::socket socket);

  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out,
                                                boost::system::error_code& error) override;
  boost::asio::awaitable<void> write(std::span<const boost::asio::const_buffer> buffers,
                                     boost::system::error_code& error) override;
  void close() noexcept override;

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace networking::libp2p
