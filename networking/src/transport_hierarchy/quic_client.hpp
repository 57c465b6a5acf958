// A QUIC client connection on ngtcp2 and GnuTLS: TLS 1.3 with ALPN "h3", the server's
// certificate checked against the trust anchors and the host name, and bidirectional streams
// that carry raw bytes. No HTTP/3 is spoken.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "networking/quic/quic_common.hpp"
#include "networking/quic/stream_queue.hpp"

namespace networking {

// The signature schemes the client offers and accepts, in this order: rsa_pkcs1_sha1,
// ecdsa_sha1, rsa_pkcs1_sha256, ecdsa_secp256r1_sha256, rsa_pkcs1_sha384,
// ecdsa_secp384r1_sha384, rsa_pkcs1_sha512, ecdsa_secp521r1_sha512, rsa_pss_rsae_sha256,
// rsa_pss_rsae_sha384, rsa_pss_rsae_sha512, ed25519, ed448. Offering the SHA-1 schemes does
// not make SHA-1-signed chains acceptable: TLS 1.3 forbids them in CertificateVerify, and
// certificate verification keeps refusing SHA-1 signatures.
inline constexpr const char* kQuicClientPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-RSA-SHA1:+SIGN-ECDSA-SHA1:+SIGN-RSA-SHA256:"
    "+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-RSA-SHA384:+SIGN-ECDSA-SECP384R1-SHA384:"
    "+SIGN-RSA-SHA512:+SIGN-ECDSA-SECP521R1-SHA512:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-EDDSA-ED25519:+SIGN-EDDSA-ED448";
inline constexpr const char* kQuicClientAlpn = "h3";

// Flow-control windows we give the server. Received bytes are handed straight to a waiting
// read; what arrives while nobody reads is kept, and the windows bound it: at most the
// stream window per stream and the connection window in all.
inline constexpr std::uint64_t kQuicClientStreamWindow = 1024 * 1024;
inline constexpr std::uint64_t kQuicClientConnectionWindow = 2 * 1024 * 1024;
// Windows grow up to these as the reader keeps up (ngtcp2's auto-tuning).
inline constexpr std::uint64_t kQuicClientMaxStreamWindow = 8 * 1024 * 1024;
inline constexpr std::uint64_t kQuicClientMaxConnectionWindow = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kQuicClientIdleTimeout{30};
// What an IPv4 path of 1500 bytes carries in one UDP datagram, less the IP and UDP headers and
// room for options.
inline constexpr std::size_t kQuicClientUdpPayload = 1452;
// Bytes written but not yet put into packets that a write may leave behind when it completes;
// with the unacknowledged bytes (at most the server's windows) this bounds what a connection
// holds for sending.
inline constexpr std::uint64_t kQuicClientSendBuffer = 256 * 1024;
// Streams the server may open towards us: an HTTP/3 server opens its control streams, whose
// bytes are dropped (and credited back at once).
inline constexpr std::uint64_t kQuicClientPeerStreams = 3;

struct QuicClientSettings {
  std::string host;  // a DNS name or an IP literal, checked against the certificate
  std::string port;
  std::vector<std::string> trust_anchor_files;  // PEM; empty: the system's store
  std::chrono::milliseconds limit{10000};       // resolving and the handshake
};

// One connection. All its state lives on its own strand; the awaitable operations may be
// called from any executor, one at a time per stream direction. Operations throw
// TransportError with ngtcp2's or GnuTLS's text; once the connection has failed or been
// closed, every operation fails with the reason.
class QuicClient : public std::enable_shared_from_this<QuicClient> {
 public:
  static boost::asio::awaitable<std::shared_ptr<QuicClient>> connect(QuicClientSettings settings);

  QuicClient(boost::asio::strand<boost::asio::any_io_executor> strand, std::string host);
  ~QuicClient();
  QuicClient(const QuicClient&) = delete;
  QuicClient& operator=(const QuicClient&) = delete;

  // A new bidirectional stream of ours, once the server's stream limit allows one.
  boost::asio::awaitable<std::int64_t> open_bidi_stream();
  // Queues `data` on the stream and completes once the bytes not yet put into packets fit
  // kQuicClientSendBuffer. The bytes stay with the connection until the server acknowledges
  // them; `data` comes back holding an earlier, acknowledged buffer (emptied) to fill next, so
  // a steady flow of writes allocates nothing. A failure after the write completed shows on
  // the next operation.
  boost::asio::awaitable<void> write(std::int64_t stream, std::vector<std::uint8_t>& data);
  // Fills `out` with the stream's next bytes. Fails when the stream ends or is reset first.
  boost::asio::awaitable<void> read_exact(std::int64_t stream, std::span<std::uint8_t> out);
  // Sends CONNECTION_CLOSE with application error `code` and `reason` once, and frees the
  // connection's state without waiting for the server.
  boost::asio::awaitable<void> close(std::uint64_t code, std::string reason);

  // The connection's strand, where every callback runs.
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

  // ngtcp2 callbacks (three-line shims lead here).
  int on_handshake_completed();
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t length);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
  int on_stream_close(std::int64_t id, std::optional<std::uint64_t> code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_credit();
  ngtcp2_conn* conn() const { return conn_; }

 private:
  // The receiving side of one of our streams.
  struct Stream {
    std::vector<std::uint8_t> inbound;  // received, not yet read
    std::size_t inbound_head = 0;
    std::span<std::uint8_t> reading;    // the waiting read's room
    std::size_t read_filled = 0;
    bool fin = false;
    std::optional<std::uint64_t> reset;       // the server's RESET_STREAM code
    bool closed = false;                      // both halves are over
    std::optional<std::uint64_t> close_code;  // the code they ended with, when one was given
  };

  boost::asio::awaitable<void> start(boost::asio::ip::udp::endpoint server,
                                     QuicClientSettings settings);
  boost::asio::awaitable<void> receive_loop();
  // The operations themselves, on the strand.
  boost::asio::awaitable<std::int64_t> open_on_strand();
  boost::asio::awaitable<void> write_on_strand(std::int64_t id, std::vector<std::uint8_t>* data);
  boost::asio::awaitable<void> read_on_strand(std::int64_t id, std::span<std::uint8_t> out);
  boost::asio::awaitable<void> close_on_strand(std::uint64_t code, std::string reason);
  void set_up(const boost::asio::ip::udp::endpoint& server, const QuicClientSettings& settings);
  void flush();
  // Flushes once the writes queued on the strand before it have run.
  void schedule_flush();
  void on_error(int liberr);
  void fail(std::string reason);
  void end();
  void arm_timer();
  void notify();
  boost::asio::awaitable<void> wait_for_change();
  void consumed(std::int64_t id, std::size_t count);
  std::string handshake_failure(int liberr);
  [[noreturn]] void throw_failure() const;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::string host_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
  boost::asio::ip::udp::endpoint remote_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  quic::TlsSession session_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  bool established_ = false;
  // Why the connection is over, once it is; every later operation fails with it.
  std::optional<std::string> failure_;
  std::map<std::int64_t, Stream> streams_;
  quic::StreamQueue outbound_;  // written bytes, until acknowledged
  quic::DatagramBatch batch_;
  quic::DatagramReader reader_;
  bool send_blocked_ = false;  // the socket's buffer is full; a batch waits
  bool flush_scheduled_ = false;
  quic::ExpiryTimer timer_;            // ngtcp2's expiry
  boost::asio::steady_timer changed_;  // never expires; cancelled to wake waiting operations
};

}  // namespace networking
