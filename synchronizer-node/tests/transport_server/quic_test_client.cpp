/*
 * Drives a single QUIC connection from a test to a server on the calling thread, using ngtcp2 for
 * the protocol and GnuTLS for the TLS 1.3 handshake. The constructor builds the socket, TLS
 * session and ngtcp2 connection and sends the first packet. After that, run_until() loops over
 * poll, read_available(), timer handling and flush() until the caller's condition holds. The
 * ngtcp2 callbacks reach the object through the user_data pointer and record incoming stream
 * bytes, closes, resets and acknowledgements in streams_ and outgoing_, which the test reads. Any
 * library error goes through on_error(), which sets ended_; from then on no more packets are read
 * or written.
 */
#include "quic_test_client.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "networking/quic/quic_common.hpp"

namespace synchronizer_node::transport_server::testing {
namespace asio = boost::asio;
using asio::ip::udp;
using networking::quic::quic_now;
using networking::quic::quic_random;

namespace {

// Every callback below gets this object back from the user_data pointer that the constructor hands
// to ngtcp2_conn_client_new.
QuicTestClient* client(void* user_data) { return static_cast<QuicTestClient*>(user_data); }

// Gives ngtcp2 a new connection ID of the requested length and a stateless reset token, both
// filled with random bytes, to offer to the server.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  cid->datalen = cidlen;
  quic_random(cid->data, cidlen);
  quic_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  return client(user_data)->on_handshake_completed();
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  return client(user_data)->on_stream_data(flags, id, data, len);
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
             void* user_data, void*) {
  return client(user_data)->on_acked(id, offset, len);
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* user_data, void*) {
  return client(user_data)->on_stream_close(flags, id, code);
}

int reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data,
             void*) {
  return client(user_data)->on_reset(id, code);
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicTestClient*>(ref->user_data)->conn();
}

// Turns a failed setup step into an exception whose message names the step, so a test fails at
// construction rather than later.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("quic test client: ") + what);
}

}  // namespace

QuicTestClient::QuicTestClient(const udp::endpoint& server, std::vector<std::string> alpn)
    : socket_(io_), server_(server), alpn_(std::move(alpn)) {
  // The socket binds to the server's own address on an ephemeral port (0), so both ends use the
  // same address family and interface.
  socket_.open(server.protocol());
  socket_.bind(udp::endpoint(server.address(), 0));
  // It is non-blocking so that read_available() can drain every queued datagram and stop at
  // would_block.
  socket_.non_blocking(true);
  local_ = socket_.local_endpoint();

  check(gnutls_certificate_allocate_credentials(&credentials_) == 0, "credentials");
  // QUIC carries no EndOfEarlyData message, so the session is told not to expect one.
  check(gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) == 0, "session");
  // Only TLS 1.3 is allowed, because QUIC's handshake needs it.
  check(gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) == 0,
        "priority");
  check(ngtcp2_crypto_gnutls_configure_client_session(session_) == 0, "quic session");
  check(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) == 0, "set credentials");
  // The length 9 is the byte count of "localhost".
  gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "localhost", 9);
  // With an empty list no ALPN extension is offered at all, which lets tests check how the server
  // handles a client without ALPN.
  if (!alpn_.empty()) {
    std::vector<gnutls_datum_t> protocols;
    // The datums point into the strings held by the alpn_ member, not into a temporary.
    for (auto& p : alpn_)
      protocols.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    check(gnutls_alpn_set_protocols(session_, protocols.data(),
                                    static_cast<unsigned>(protocols.size()), 0) == 0,
          "alpn");
  }

  // The common crypto callbacks are taken as a base, and the client-only and event callbacks are
  // added on top.
  auto cb = networking::quic::crypto_callbacks();
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = reset_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 10;
  params.initial_max_streams_uni = 10;
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;

  // These are random connection IDs of 18 and 16 bytes, both within QUIC's 20-byte limit. The
  // destination ID only serves the Initial packets until the server picks its own.
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  quic_random(dcid.data, dcid.datalen);
  scid.datalen = 16;
  quic_random(scid.data, scid.datalen);
  auto p = path();
  check(ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings,
                               &params, nullptr, this) == 0,
        "connection");
  // ngtcp2's GnuTLS glue finds the connection through this ref, which is stored as the session
  // pointer. The ref has to stay at a fixed address for the whole life of the session.
  conn_ref_.get_conn = get_conn_cb;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  // This sends the first Initial packet at once, so the handshake is already under way when the
  // constructor returns.
  flush();
}

// Resources are freed in the reverse order of creation. A null check covers a constructor that
// threw partway through.
QuicTestClient::~QuicTestClient() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// The path points into local_ and server_, so it is only valid while those members are unchanged.
// It is rebuilt on each call so that it follows local_ after a migration.
ngtcp2_path QuicTestClient::path() {
  return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(local_.data()),
                      static_cast<ngtcp2_socklen>(local_.size())},
                     {reinterpret_cast<ngtcp2_sockaddr*>(server_.data()),
                      static_cast<ngtcp2_socklen>(server_.size())},
                     nullptr};
}

// Each turn sleeps until a datagram arrives, the deadline is reached, or ngtcp2's next timer is
// due, whichever comes first. Then it processes input and timers and sends whatever is ready.
bool QuicTestClient::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Once the connection has ended there is no timer to honour, and the loop only waits for the
    // condition or the deadline.
    if (!ended_) {
      auto expiry = ngtcp2_conn_get_expiry(conn_);
      auto current = quic_now();
      if (expiry != UINT64_MAX) {
        // ngtcp2 timestamps are in nanoseconds. They are converted to milliseconds and rounded up,
        // so poll does not wake just before the timer. For example, 2,500,000 ns left gives 2 + 1
        // = 3 ms.
        auto until = expiry > current ? std::chrono::milliseconds((expiry - current) / 1000000 + 1)
                                      : std::chrono::milliseconds(0);
        wait = std::min(wait, until);
      }
    }
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(wait.count()));
    // Reading or handling a timer may itself end the connection, so ended_ is checked again before
    // each further step.
    if (ended_) continue;
    if (ready > 0) read_available();
    if (ended_) continue;
    // The due timer (retransmission, idle timeout and so on) is handled before flush(), so that
    // any packets it produces are sent in the same turn.
    if (ngtcp2_conn_get_expiry(conn_) <= quic_now()) {
      int rv = ngtcp2_conn_handle_expiry(conn_, quic_now());
      if (rv != 0) {
        on_error(rv);
        continue;
      }
    }
    flush();
  }
  return true;
}

// The 64 KiB buffer holds the largest possible UDP datagram. The loop reads until the socket
// reports that nothing is left.
void QuicTestClient::read_available() {
  std::array<std::uint8_t, 65536> buffer;
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec) return;  // would_block: nothing more for now
    // The packet's path is built from local_ and server_, not from the sender address in `from`.
    auto p = path();
    ngtcp2_pkt_info info{};
    int rv = ngtcp2_conn_read_pkt(conn_, &p, &info, buffer.data(), n, quic_now());
    if (rv != 0) {
      on_error(rv);
      return;
    }
  }
}

// NGTCP2_ERR_DRAINING means the server sent CONNECTION_CLOSE, so its type and code are kept for
// peer_close(). Every error, draining or not, ends the connection for this client.
void QuicTestClient::on_error(int liberr) {
  if (liberr == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn_, &error);
    peer_close_ = PeerClose{error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION,
                            error.error_code};
  }
  ended_ = true;
}

// Each pass writes at most one datagram of up to 1500 bytes. Queued stream data goes first, and
// after that ngtcp2 adds acks, handshake and control frames. The loop stops when ngtcp2 has
// nothing more to write.
void QuicTestClient::flush() {
  if (ended_) return;
  std::array<std::uint8_t, 1500> packet;
  for (;;) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize written = 0;
    // Streams are taken in ascending ID order from the map. The same stream is picked again on
    // each pass until all of its bytes have been accepted.
    auto pending = std::find_if(outgoing_.begin(), outgoing_.end(),
                                [](const auto& entry) { return entry.second.sent < entry.second.data.size(); });
    if (pending != outgoing_.end()) {
      auto& out = pending->second;
      ngtcp2_vec vec{reinterpret_cast<std::uint8_t*>(out.data.data()) + out.sent,
                     out.data.size() - out.sent};
      // `accepted` is the number of stream bytes ngtcp2 put into this packet. It can be less than
      // what was offered when the packet fills up, and the rest goes on the next pass.
      ngtcp2_ssize accepted = -1;
      written = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, packet.data(), packet.size(),
                                          &accepted, NGTCP2_WRITE_STREAM_FLAG_NONE, pending->first,
                                          &vec, 1, quic_now());
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR) {
        out.sent = out.data.size();  // give up on it: the server stopped or blocked it
        continue;
      }
      if (accepted > 0) out.sent += static_cast<std::size_t>(accepted);
    } else {
      written = ngtcp2_conn_write_pkt(conn_, &ps.path, &info, packet.data(), packet.size(), quic_now());
    }
    if (written < 0) {
      on_error(static_cast<int>(written));
      return;
    }
    // A return of 0 means there is nothing to send, for example because flow control is holding
    // back stream data that is still pending.
    if (written == 0) break;
    send(packet.data(), static_cast<std::size_t>(written));
  }
}

// Send errors are left in ec and not checked, so a failed send does not throw or end the
// connection.
void QuicTestClient::send(const std::uint8_t* data, std::size_t len) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(data, len), server_, 0, ec);
}

// Data is appended in the order ngtcp2 delivers it. The map entry is created if the server's bytes
// arrive before any other use of the stream.
int QuicTestClient::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                   std::size_t len) {
  auto& s = streams_[id];
  s.data.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
  return 0;
}

// Keeps the highest acknowledged end offset for the stream. For example, acks of (0, 100) and then
// (100, 50) give 150.
int QuicTestClient::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto& out = outgoing_[id];
  out.acked = std::max(out.acked, offset + len);
  return 0;
}

// A stream that was never opened by this client counts as not acked.
bool QuicTestClient::stream_data_acked(std::int64_t id) const {
  auto it = outgoing_.find(id);
  return it != outgoing_.end() && it->second.acked >= it->second.data.size();
}

// This throws if ngtcp2 will not open another bidirectional stream, for instance when the server's
// stream limit is used up.
std::int64_t QuicTestClient::open_bidi_stream(std::string data) {
  std::int64_t id = -1;
  check(ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) == 0, "open stream");
  outgoing_[id].data = std::move(data);
  // Creates an empty Stream entry, so stream(id) reads an existing record before any reply
  // arrives.
  streams_[id];
  flush();
  return id;
}

// The new socket is bound before ngtcp2 is asked to migrate. If ngtcp2 refuses, the fresh socket
// is discarded and the old one stays in use.
bool QuicTestClient::try_migrate() {
  udp::socket fresh(io_);
  fresh.open(server_.protocol());
  fresh.bind(udp::endpoint(server_.address(), 0));
  fresh.non_blocking(true);
  auto fresh_local = fresh.local_endpoint();
  ngtcp2_path moved{{reinterpret_cast<ngtcp2_sockaddr*>(fresh_local.data()),
                     static_cast<ngtcp2_socklen>(fresh_local.size())},
                    {reinterpret_cast<ngtcp2_sockaddr*>(server_.data()),
                     static_cast<ngtcp2_socklen>(server_.size())},
                    nullptr};
  if (ngtcp2_conn_initiate_immediate_migration(conn_, &moved, quic_now()) != 0) return false;
  // Move-assigning the socket closes the old one, so replies sent to the old port are no longer
  // read.
  socket_ = std::move(fresh);
  local_ = fresh_local;
  flush();
  return true;
}

// The ID is returned as raw bytes in a string, which tests can compare before and after
// try_migrate().
std::string QuicTestClient::destination_cid() const {
  const ngtcp2_cid* cid = ngtcp2_conn_get_dcid(conn_);
  return std::string(reinterpret_cast<const char*>(cid->data), cid->datalen);
}

std::string QuicTestClient::selected_alpn() const {
  gnutls_datum_t selected{};
  // Returns an empty string when GnuTLS reports that no protocol was negotiated.
  if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

std::string QuicTestClient::server_certificate_der() const {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
  // Only the first certificate the server sent (its leaf) is returned, as DER bytes.
  if (!certs || count == 0) return {};
  return std::string(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
}

void QuicTestClient::close() {
  if (ended_) return;
  std::array<std::uint8_t, 1500> packet;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  // The CONNECTION_CLOSE carries application error code 0 and no reason phrase.
  ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
  auto written = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, packet.data(),
                                                    packet.size(), &error, quic_now());
  if (written > 0) send(packet.data(), static_cast<std::size_t>(written));
  // The connection counts as ended even if no close packet could be written, so later flush() and
  // run_until() calls do nothing on it.
  ended_ = true;
}

}  // namespace synchronizer_node::transport_server::testing
