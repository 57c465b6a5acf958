// A QUIC server on ngtcp2's server API for the tests and the benchmark of the QUIC transport:
// TLS 1.3 with ALPN "h3" and a certificate of the test CA, and raw bytes on the streams its
// clients open. It echoes what a client sends on a stream, or only counts it, and on demand
// writes raw bytes, ends or resets the stream, or closes the connection. It runs on a thread of
// its own; every member is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "../test_ca.hpp"

namespace networking::test_support {

class QuicTestServer {
 public:
  enum class Mode {
    echo,   // every byte a client sends on a stream comes back on it
    count,  // bytes are only counted (and credited back at once)
  };

  // The client's CONNECTION_CLOSE.
  struct PeerClose {
    bool application = false;
    std::uint64_t code = 0;
    std::string reason;
  };

  // What the server has seen, of its latest connection where it says so.
  struct Observed {
    std::uint64_t connections = 0;
    bool handshake_completed = false;
    std::uint64_t bytes_received = 0;      // on every stream of every connection
    std::string received;                  // the first bytes of them, up to kRecordedBytes
    std::optional<std::int64_t> stream;    // the latest connection's first stream
    std::optional<PeerClose> client_close;
    // The signature schemes of the latest ClientHello, in the order offered.
    std::vector<std::uint16_t> signature_schemes;
  };

  static constexpr std::size_t kRecordedBytes = 64 * 1024;

  QuicTestServer(const boost::asio::ip::udp::endpoint& address, const IssuedCertificate& leaf,
                 Mode mode = Mode::echo);
  ~QuicTestServer();
  QuicTestServer(const QuicTestServer&) = delete;
  QuicTestServer& operator=(const QuicTestServer&) = delete;

  boost::asio::ip::udp::endpoint address() const { return address_; }

  // On the latest connection's first stream: raw bytes, the end of our half, a RESET_STREAM;
  // or a CONNECTION_CLOSE of the whole connection.
  void send_raw(std::string bytes);
  void finish_stream();
  void reset_stream(std::uint64_t code);
  void close_connection(std::uint64_t code, std::string reason);

  Observed observed() const;

  struct Core;

 private:
  void post(std::function<void(Core&)> action);

  boost::asio::io_context io_;
  boost::asio::ip::udp::endpoint address_;
  std::unique_ptr<Core> core_;
  mutable std::mutex mutex_;
  Observed observed_;
  std::thread thread_;
};

}  // namespace networking::test_support
