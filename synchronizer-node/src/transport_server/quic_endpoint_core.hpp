// The QUIC endpoint on our own UDP loop: the socket with its connection-ID map, and one
// ngtcp2 connection with its GnuTLS session per client.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "networking/quic/quic_common.hpp"
#include "networking/quic/quic_server_tls.hpp"

namespace synchronizer_node::transport_server {

using QuicExecutor = boost::asio::strand<boost::asio::any_io_executor>;
using networking::quic::QuicServerTls;
using networking::quic::TlsSession;

// A connection ID as the key of the endpoint's connection table.
inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Transport settings. ngtcp2's own defaults allow no streams and no idle timeout; these let
// a client open the streams it needs and free the state of clients that fall silent.
inline constexpr std::chrono::seconds kQuicIdleTimeout{30};
inline constexpr std::chrono::seconds kQuicHandshakeTimeout{10};
inline constexpr std::uint64_t kQuicMaxStreamsBidi = 100;
inline constexpr std::uint64_t kQuicMaxStreamsUni = 100;
// Stream data is never read and the windows are never extended, so these bound what a
// client can make us receive on one connection.
inline constexpr std::uint64_t kQuicMaxStreamData = 256 * 1024;
inline constexpr std::uint64_t kQuicMaxData = 1024 * 1024;
// Length of the connection IDs we issue; short-header packets are looked up by it.
inline constexpr std::size_t kQuicCidLength = 16;

class QuicEndpoint;

// One client connection: ngtcp2 and GnuTLS state, expiry timer, and what the connection
// task waits for. Lives on the endpoint's strand and is used from there only. The endpoint
// holds it while its state exists; the connection task and the watcher hold further handles
// and find it closed once the state has been freed.
class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  enum class State { handshaking, established, closing, draining, closed };

  QuicConnection(QuicEndpoint& endpoint, boost::asio::ip::udp::endpoint remote);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Sets up the server state for the client's first Initial packet; false when ngtcp2 or
  // GnuTLS refuse (the attempt is then dropped).
  bool init(const ngtcp2_pkt_hd& initial);
  // One datagram from `from` addressed to one of this connection's IDs.
  void on_datagram(std::span<const std::uint8_t> datagram,
                   const boost::asio::ip::udp::endpoint& from);

  // Completes when the handshake ends: nullopt once established, or the failure's text.
  boost::asio::awaitable<std::optional<std::string>> handshake();
  // Completes with the first bidirectional stream the client opens, or nullopt when the
  // connection ends first. A stream is handed out once.
  boost::asio::awaitable<std::optional<std::int64_t>> accept_bidi_stream();
  // Ends our half of the stream with no data and asks the client to stop sending (code 0).
  void finish_stream(std::int64_t stream_id);
  // True once the connection is closing, draining or gone.
  bool is_closed() const { return state_ >= State::closing; }
  const boost::asio::ip::udp::endpoint& remote() const { return remote_; }
  // Frees the ngtcp2 and GnuTLS state and the connection's IDs at once.
  void release();

  // ngtcp2 callbacks, reached through three-line shims.
  int on_handshake_completed();
  int on_stream_open(std::int64_t stream_id);
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  ngtcp2_conn* conn() const { return conn_; }

 private:
  void flush();
  void on_error(int liberr);
  void start_closing(const ngtcp2_connection_close_error& error);
  void start_draining();
  void fail(std::string text);
  void arm_timer();
  void arm_timer_at(ngtcp2_tstamp expiry);
  void on_timer();
  void notify();
  boost::asio::awaitable<void> wait_for_change();
  ngtcp2_path path_to(const boost::asio::ip::udp::endpoint& remote);

  // Outlives every live connection: the endpoint releases them all before it goes.
  QuicEndpoint* endpoint_;  // cleared by release()
  boost::asio::ip::udp::endpoint remote_;   // the client's address at handshake time
  boost::asio::ip::udp::endpoint path_remote_;  // storage for the path handed to ngtcp2
  ngtcp2_conn* conn_ = nullptr;
  std::shared_ptr<const QuicServerTls> tls_;  // the session's credentials live in it
  TlsSession session_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  State state_ = State::handshaking;
  bool established_ = false;                 // the handshake completed, whatever came after
  std::optional<std::string> failure_;       // why the handshake did not complete
  std::vector<std::string> cids_;            // IDs routed to us in the endpoint's map
  std::optional<std::int64_t> first_stream_;  // the first client-opened bidirectional stream
  bool stream_taken_ = false;
  std::optional<std::int64_t> pending_fin_;  // a stream whose FIN is still to be written
  std::vector<std::uint8_t> close_packet_;   // resent while closing
  std::uint64_t packets_while_closing_ = 0;
  boost::asio::steady_timer timer_;          // ngtcp2 expiry, then the closing/draining period
  boost::asio::steady_timer changed_;        // never expires; cancelled to wake the task
};

// The UDP socket and the map from connection ID to connection. Lives on one strand; every
// member is used from there only. The accept task owns it; connections refer to it only
// while they are live, and serve() releases them all before it returns.
class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  using AttemptHandler = std::function<void(std::shared_ptr<QuicConnection>)>;

  // Binds the socket; throws platform::Error with the operating system's message.
  QuicEndpoint(QuicExecutor executor, const boost::asio::ip::udp::endpoint& local,
               std::shared_ptr<const QuicServerTls> tls);

  // Receives until the socket fails, calling `on_attempt` for every new connection. When it
  // ends, every connection is released.
  boost::asio::awaitable<void> serve(AttemptHandler on_attempt);

  const QuicExecutor& executor() const { return executor_; }
  const boost::asio::ip::udp::endpoint& local() const { return local_; }
  const std::shared_ptr<const QuicServerTls>& tls() const { return tls_; }

  // Sends one datagram now; a full socket buffer drops it, which QUIC repairs as a loss.
  void send(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& to);
  void add_cid(std::string cid, std::shared_ptr<QuicConnection> connection);
  void remove_cid(const std::string& cid);
  bool has_cid(const std::string& cid) const { return connections_.contains(cid); }
  // The token that lets the holder of `cid` recognise our stateless reset.
  bool reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const;

 private:
  void on_datagram(std::span<const std::uint8_t> datagram,
                   const boost::asio::ip::udp::endpoint& from, const AttemptHandler& on_attempt);
  void send_version_negotiation(const ngtcp2_version_cid& vc,
                                const boost::asio::ip::udp::endpoint& to);
  void send_stateless_reset(std::span<const std::uint8_t> datagram, const ngtcp2_version_cid& vc,
                            const boost::asio::ip::udp::endpoint& to);

  QuicExecutor executor_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
  std::shared_ptr<const QuicServerTls> tls_;
  std::array<std::uint8_t, 32> reset_secret_{};  // drawn at start; keys the reset tokens
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> connections_;
};

}  // namespace synchronizer_node::transport_server
