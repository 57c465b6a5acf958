// A small QUIC client on ngtcp2 and GnuTLS for the endpoint tests: it offers a chosen ALPN
// list, opens streams, records what the server sends and closes when told. It runs on the
// calling thread; run_until() exchanges packets until a condition holds.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace synchronizer_node::transport_server::testing {

class QuicTestClient {
 public:
  // What the server did to one stream.
  struct Stream {
    std::string data;                          // bytes received
    bool fin = false;                          // the server ended its half
    std::optional<std::uint64_t> reset;         // the server's RESET_STREAM code
    bool closed = false;                        // both halves are over
    // The error code the stream closed with. The client never stops or resets a stream of
    // its own accord, so without a RESET_STREAM this is the code of the server's
    // STOP_SENDING (ngtcp2 reports no STOP_SENDING frame by itself).
    std::optional<std::uint64_t> close_code;
  };

  // The server's CONNECTION_CLOSE.
  struct PeerClose {
    bool application = false;
    std::uint64_t code = 0;
  };

  // Starts the handshake with `server`, offering `alpn` (none at all when empty). The client
  // trusts any certificate.
  QuicTestClient(const boost::asio::ip::udp::endpoint& server, std::vector<std::string> alpn);
  ~QuicTestClient();
  QuicTestClient(const QuicTestClient&) = delete;
  QuicTestClient& operator=(const QuicTestClient&) = delete;

  // Exchanges packets until `done()` holds (true) or `timeout` passes (false).
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

  bool handshake_completed() const { return handshake_completed_; }
  const boost::asio::ip::udp::endpoint& local_address() const { return local_; }
  // The connection is over for us: closed by the server, by close(), or timed out.
  bool ended() const { return ended_; }
  const std::optional<PeerClose>& peer_close() const { return peer_close_; }
  std::string selected_alpn() const;
  std::string server_certificate_der() const;

  // Opens a bidirectional stream and queues `data` on it (without FIN).
  std::int64_t open_bidi_stream(std::string data);
  const Stream& stream(std::int64_t id) { return streams_[id]; }
  // Whether every byte queued on `id` has been acknowledged by the server.
  bool stream_data_acked(std::int64_t id) const;

  // Moves the connection to a new local port and to a connection ID the server issued after
  // the handshake; false while that is not possible yet (handshake not confirmed, no spare
  // ID received).
  bool try_migrate();
  // The connection ID the client currently sends to.
  std::string destination_cid() const;

  // Sends CONNECTION_CLOSE with application code 0 and forgets the connection.
  void close();

  // ngtcp2 callbacks.
  int on_handshake_completed() {
    handshake_completed_ = true;
    return 0;
  }
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    auto& s = streams_[id];
    s.closed = true;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) s.close_code = code;
    return 0;
  }
  int on_reset(std::int64_t id, std::uint64_t code) {
    streams_[id].reset = code;
    return 0;
  }
  ngtcp2_conn* conn() const { return conn_; }

 private:
  void read_available();
  void flush();
  void send(const std::uint8_t* data, std::size_t len);
  void on_error(int liberr);
  ngtcp2_path path();

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint server_;
  boost::asio::ip::udp::endpoint local_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::vector<std::string> alpn_;
  bool handshake_completed_ = false;
  bool ended_ = false;
  std::optional<PeerClose> peer_close_;
  std::map<std::int64_t, Stream> streams_;
  // Bytes queued per stream and how many of them ngtcp2 has taken / the server has acked.
  struct Outgoing {
    std::string data;
    std::size_t sent = 0;
    std::uint64_t acked = 0;
  };
  std::map<std::int64_t, Outgoing> outgoing_;
};

}  // namespace synchronizer_node::transport_server::testing
