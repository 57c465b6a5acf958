/*
 * Runs a QUIC client connection through ngtcp2 with a GnuTLS session, over a connected UDP socket,
 * and touches all of its state on one strand. connect resolves the host, creates the shared
 * client, and runs start on the strand. start builds the socket, the TLS session and the ngtcp2
 * connection, spawns receive_loop, sends the first flight, and waits for the handshake or a
 * failure. The ngtcp2 callbacks update the per-stream state (streams_, and outbound_ for sent
 * bytes) and call notify, which wakes every coroutine parked in wait_for_change. Open, write and
 * read hop onto the strand and loop on that state, rethrowing the first recorded failure_; end
 * tears everything down.
 */
#include "networking/transport_hierarchy/quic_client.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "networking/transport/no_throw.hpp"
#include "networking/transport_hierarchy/channel_failure.hpp"
#include "networking/transport_hierarchy.hpp"
#include "platform/runtime.hpp"

namespace networking {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Four MiB is asked of the kernel for each direction. set_up does not act on a refusal, because
// the next call overwrites the error code.
constexpr std::size_t kSocketBufferBytes = 4 * 1024 * 1024;
// Until the handshake completes, we send to no other address, so the server's answers are
// the only datagrams a connected socket lets through.
constexpr std::size_t kClientCidLength = 16;

// Every callback gets the client back from user_data, which set_up passes to
// ngtcp2_conn_client_new as `this`.
QuicClient* client(void* user_data) { return static_cast<QuicClient*>(user_data); }

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  return client(user_data)->on_handshake_completed();
}
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t length, void* user_data, void*) {
  return client(user_data)->on_stream_data(flags, id, data, length);
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
             void* user_data, void*) {
  return client(user_data)->on_acked(id, offset, length);
}
// The application error code is passed on only when ngtcp2 flags it as set; otherwise
// write_on_strand reports the stop without a code.
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* user_data, void*) {
  return client(user_data)->on_stream_close(
      id, flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET ? std::optional(code) : std::nullopt);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  return client(user_data)->on_stream_reset(id, code);
}
// New stream credit and new stream-data credit only wake the waiters; open_on_strand and the write
// loop re-check their own conditions.
int streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) { return client(user_data)->on_credit(); }
int stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  return client(user_data)->on_credit();
}
// Each new connection ID and its stateless reset token are filled with random bytes, at the length
// ngtcp2 asks for.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void*) {
  cid->datalen = length;
  quic::quic_random(cid->data, length);
  quic::quic_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}
// GnuTLS reaches the ngtcp2 connection through conn_ref_, whose user_data set_up points at this
// client.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicClient*>(ref->user_data)->conn();
}

// Starts from the shared crypto callbacks and adds the client-only ones (the client Initial and
// Retry handling), then the stream and credit hooks above.
ngtcp2_callbacks client_callbacks() {
  auto cb = quic::crypto_callbacks();
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = streams_cb;
  cb.extend_max_stream_data = stream_data_cb;
  cb.get_new_connection_id = new_cid_cb;
  return cb;
}

// True when make_address accepts the host as an IPv4 or IPv6 literal.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string gnutls_failure(const char* step, int rv) {
  return fmt::format("{}: {}", step, gnutls_strerror(rv));
}

}  // namespace

// changed_ is set to expire at the far future, so a wait on it ends only when notify cancels it.
QuicClient::QuicClient(asio::strand<asio::any_io_executor> strand, std::string host)
    : strand_(std::move(strand)),
      host_(std::move(host)),
      socket_(strand_),
      timer_(strand_),
      changed_(strand_, asio::steady_timer::time_point::max()) {}

// Frees only what end has not freed already; end nulls conn_ and credentials_, so neither is freed
// twice.
QuicClient::~QuicClient() {
  if (conn_) ngtcp2_conn_del(conn_);
  session_.reset();
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// Only the first resolved address is tried. The client is created as a shared object before start
// runs, so receive_loop and the timer callbacks can hold it. start runs on the client's strand,
// and its exception reaches the caller through co_spawn.
asio::awaitable<std::shared_ptr<QuicClient>> QuicClient::connect(QuicClientSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  udp::resolver resolver(executor);
  auto [ec, addresses] = co_await resolver.async_resolve(settings.host, settings.port, kNoThrow);
  if (ec) fail_channel(ec.message());
  if (addresses.empty()) fail_channel(fmt::format("{} has no address", settings.host));
  auto self = std::make_shared<QuicClient>(asio::make_strand(executor), settings.host);
  co_await asio::co_spawn(self->strand_, self->start(addresses.begin()->endpoint(), std::move(settings)),
                          asio::use_awaitable);
  co_return self;
}

// Every failure throws TransportError; start catches it and calls end to release whatever was
// already made.
void QuicClient::set_up(const udp::endpoint& server, const QuicClientSettings& settings) {
  boost::system::error_code ec;
  // Connecting the UDP socket fixes the peer, so the socket sends only to the server and takes in
  // datagrams only from it.
  socket_.open(server.protocol(), ec);
  if (!ec) socket_.connect(server, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) fail_channel(ec.message());
  // Larger buffers ride out bursts; the kernel caps them at its own limits.
  socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
  socket_.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);
  // local_ and remote_ form the path handed to ngtcp2 with every packet that is read.
  local_ = socket_.local_endpoint(ec);
  if (ec) fail_channel(ec.message());
  remote_ = server;

  int rv = gnutls_certificate_allocate_credentials(&credentials_);
  if (rv < 0) fail_channel(gnutls_failure("TLS credentials", rv));
  // The system trust store is loaded only when no trust-anchor files are given; when files are
  // given, only their certificates are trusted.
  if (settings.trust_anchor_files.empty()) {
    rv = gnutls_certificate_set_x509_system_trust(credentials_);
    if (rv < 0) fail_channel(gnutls_failure("the system trust store", rv));
  }
  for (const auto& file : settings.trust_anchor_files) {
    rv = gnutls_certificate_set_x509_trust_file(credentials_, file.c_str(), GNUTLS_X509_FMT_PEM);
    // The call returns how many certificates it loaded, so a file that yields 0 is refused like an
    // error.
    if (rv <= 0) {
      fail_channel(rv == 0 ? fmt::format("no certificates in {}", file)
                           : gnutls_failure(file.c_str(), rv));
    }
  }

  gnutls_session_t raw = nullptr;
  // QUIC carries no EndOfEarlyData message, hence the flag.
  rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) fail_channel(gnutls_failure("TLS session", rv));
  // session_ owns the session from here on, so end frees it after any later failure.
  session_.reset(raw);
  // The ALPN datum is the first two bytes of kQuicClientAlpn, the same length
  // on_handshake_completed compares against.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicClientAlpn)), 2};
  // The four set-up steps run in order and stop at the first failure, with rv holding its code.
  // The ngtcp2 call fails on any nonzero value, the GnuTLS calls on a negative one.
  if ((rv = gnutls_priority_set_direct(raw, kQuicClientPriority, nullptr)) < 0 ||
      (rv = ngtcp2_crypto_gnutls_configure_client_session(raw)) != 0 ||
      (rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials_)) < 0 ||
      (rv = gnutls_alpn_set_protocols(raw, &alpn, 1, 0)) < 0) {
    fail_channel(gnutls_failure("TLS session set-up", rv));
  }
  // Server name indication carries names only; an IP literal is matched against the
  // certificate's IP addresses instead.
  if (!is_ip_literal(host_) &&
      (rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, host_.data(), host_.size())) < 0) {
    fail_channel(gnutls_failure("server name", rv));
  }
  // Verification is tied to host_ whether or not it is an IP literal. A certificate that does not
  // match fails the handshake with a crypto error, and handshake_failure then reads its verify
  // status.
  gnutls_session_set_verify_cert(raw, host_.c_str(), 0);

  // The destination ID is random and as long as ngtcp2 allows; the source ID is kClientCidLength
  // random bytes.
  ngtcp2_cid dcid, scid;
  dcid.datalen = NGTCP2_MAX_CIDLEN;
  quic::quic_random(dcid.data, dcid.datalen);
  scid.datalen = kClientCidLength;
  quic::quic_random(scid.data, scid.datalen);

  ngtcp2_settings config;
  ngtcp2_settings_default(&config);
  // handshake_timeout is the attempt's limit, so ngtcp2 itself gives up on a handshake that takes
  // longer.
  config.initial_ts = quic::quic_now();
  config.handshake_timeout = quic::to_ngtcp2(settings.limit);
  config.max_window = kQuicClientMaxConnectionWindow;
  config.max_stream_window = kQuicClientMaxStreamWindow;
  // The datagrams we send before path MTU discovery has found more (ngtcp2's default is the
  // minimum of 1200).
  config.max_tx_udp_payload_size = kQuicClientUdpPayload;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The server may open no bidirectional streams and up to kQuicClientPeerStreams unidirectional
  // ones; on_stream_data credits the bytes on those and drops them.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = kQuicClientPeerStreams;
  params.initial_max_stream_data_bidi_local = kQuicClientStreamWindow;
  params.initial_max_stream_data_uni = kQuicClientStreamWindow;
  params.initial_max_data = kQuicClientConnectionWindow;
  params.max_idle_timeout = quic::to_ngtcp2(kQuicClientIdleTimeout);
  // The largest UDP payload advertised matches what the datagram reader can take.
  params.max_udp_payload_size = quic::DatagramReader::kMaxDatagramSize;

  auto callbacks = client_callbacks();
  auto path = quic::path_between(local_, remote_);
  rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                              &config, &params, nullptr, this);
  // conn_ is reset to null so that end and the destructor do not free a connection that was never
  // made.
  if (rv != 0) {
    conn_ = nullptr;
    fail_channel(fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
  }
  conn_ref_.get_conn = get_conn_cb;
  conn_ref_.user_data = this;
  // Both links are needed: GnuTLS finds conn_ref_ through the session's pointer, and ngtcp2 finds
  // the session through the native handle.
  gnutls_session_set_ptr(raw, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, raw);
}

// set_up's failure is caught only to release what it had made before rethrowing. receive_loop
// starts before the first flush so the server's first answer is read. The wait ends on
// established_, set by on_handshake_completed, or on failure_; failure_ wins if both are set.
asio::awaitable<void> QuicClient::start(udp::endpoint server, QuicClientSettings settings) {
  try {
    set_up(server, settings);
  } catch (const TransportError&) {
    end();
    throw;
  }
  platform::spawn(strand_, receive_loop());
  flush();
  while (!established_ && !failure_) co_await wait_for_change();
  if (failure_) throw_failure();
}

// self keeps the client alive while the loop runs, even after every caller has dropped it. The
// loop stops once end has nulled conn_.
asio::awaitable<void> QuicClient::receive_loop() {
  auto self = shared_from_this();
  while (conn_) {
    auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, kNoThrow);
    if (ec || !conn_) break;
    // Everything that waits is read before anything is sent: one flush answers the lot.
    boost::system::error_code read_error;
    std::size_t read = 0;
    do {
      const auto now = quic::quic_now();
      read = reader_.read(socket_, read_error, [&](std::span<const std::uint8_t> datagram, const udp::endpoint&) {
        if (!conn_) return;
        auto path = quic::path_between(local_, remote_);
        ngtcp2_pkt_info info{};
        const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, datagram.data(), datagram.size(), now);
        if (rv != 0) on_error(rv);
      });
    } while (conn_ && read == quic::DatagramReader::kMaxDatagrams);
    // A read error is acted on only before the handshake; after it, the loop just waits for
    // readability again.
    if (read_error && conn_ && !established_) {
      // Nobody listens there: an ICMP error came back for our Initial.
      fail(read_error.message());
      end();
    }
    if (conn_) flush();
  }
}

// Does nothing while a write-wait is pending, so packets are built only when the socket has room.
// write_packets gets batch_, a sender for full batches, and a per-stream callback that wakes the
// writers whose bytes it takes.
void QuicClient::flush() {
  if (!conn_ || send_blocked_) return;
  // A batch the socket refused goes first: nothing may be added behind its short tail.
  bool socket_full = !batch_.empty() && !batch_.send(socket_);
  const int rv = socket_full ? 0 : outbound_.write_packets(
      conn_, batch_, [this](quic::DatagramBatch& batch) { return batch.send(socket_); },
      socket_full, [this](std::int64_t) { notify(); });
  if (rv != 0) {
    on_error(rv);
    return;
  }
  notify();  // writes waiting for their bytes to be taken
  // When a send was refused, one write-wait is armed. It holds only a weak pointer, so it does not
  // keep a dropped client alive, and it clears send_blocked_ before flushing again.
  if (socket_full) {
    send_blocked_ = true;
    socket_.async_wait(udp::socket::wait_write,
                       [weak = weak_from_this()](const boost::system::error_code& ec) {
                         auto self = weak.lock();
                         if (ec || !self || !self->conn_) return;
                         self->send_blocked_ = false;
                         self->flush();
                       });
  }
  // The timer is re-armed after every flush, because sending moves ngtcp2's next expiry.
  arm_timer();
}

// timer_ fires at ngtcp2's expiry. handle_expiry runs the retransmissions and timeouts, and any
// error it returns, an idle close among them, goes to on_error.
void QuicClient::arm_timer() {
  if (!conn_) return;
  timer_.arm(ngtcp2_conn_get_expiry(conn_), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->conn_) return;
    self->timer_.fired();
    const int rv = ngtcp2_conn_handle_expiry(self->conn_, quic::quic_now());
    if (rv != 0) {
      self->on_error(rv);
      return;
    }
    self->flush();
  });
}

// A crypto failure with a nonzero verify status is reported as a refused certificate, using
// GnuTLS's text for that status. Anything else, including a failure to print the status, falls
// back to the generic description with the TLS alert.
std::string QuicClient::handshake_failure(int liberr) {
  if (liberr == NGTCP2_ERR_CRYPTO && session_) {
    const unsigned status = gnutls_session_get_verify_cert_status(session_.get());
    if (status != 0) {
      gnutls_datum_t text{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        std::string reason = fmt::format("the server's certificate was refused: {}",
                                         reinterpret_cast<const char*>(text.data));
        gnutls_free(text.data);
        return reason;
      }
    }
  }
  return quic::describe_local_error(liberr, conn_ ? ngtcp2_conn_get_tls_alert(conn_) : 0);
}

// DRAINING means the peer closed, so its close reason becomes the failure and nothing is sent
// back. An idle close or a dropped connection ends without a close packet. Any other error records
// a reason and sends CONNECTION_CLOSE, carrying the TLS alert for a crypto error that has one and
// the library error otherwise, then ends.
void QuicClient::on_error(int liberr) {
  if (!conn_) return;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error error;
      ngtcp2_conn_get_connection_close_error(conn_, &error);
      fail(quic::describe_peer_close(error));
      end();
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_DROP_CONN:
      fail(quic::describe_local_error(liberr, 0));
      end();
      return;
    default:
      break;
  }
  fail(established_ ? quic::describe_local_error(liberr, ngtcp2_conn_get_tls_alert(conn_))
                    : handshake_failure(liberr));
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  const auto alert = ngtcp2_conn_get_tls_alert(conn_);
  if (liberr == NGTCP2_ERR_CRYPTO && alert != 0) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // Whatever batch_ held is discarded so the close packet goes out alone in a fresh batch. Its
  // send result is not checked, because end follows at once.
  batch_.clear();
  const auto room = batch_.next();
  const auto written = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, nullptr, room.data(), room.size(), &error, quic::quic_now());
  if (written > 0) {
    batch_.commit(static_cast<std::size_t>(written));
    (void)batch_.send(socket_);
  }
  end();
}

// Only the first reason is kept, so end's generic text never replaces the real cause.
void QuicClient::fail(std::string reason) {
  if (!failure_) failure_ = std::move(reason);
}

// The generic failure text is recorded only if none is set yet. notify wakes every waiter, so each
// one sees failure_ and throws.
void QuicClient::end() {
  fail("the connection was closed");
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  session_.reset();
  if (credentials_) {
    gnutls_certificate_free_credentials(credentials_);
    credentials_ = nullptr;
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  notify();
}

void QuicClient::throw_failure() const { fail_channel(*failure_); }

// Cancelling completes every pending wait. Because the expiry stays at the far future, the next
// wait blocks until the next notify. A notify with nobody waiting is lost, which is why every loop
// checks its state before it waits.
void QuicClient::notify() { changed_.cancel(); }

asio::awaitable<void> QuicClient::wait_for_change() {
  co_await changed_.async_wait(kNoThrow);
}

// Gives count bytes of flow-control credit back to both the stream and the connection; the credit
// is sent with the next flush.
void QuicClient::consumed(std::int64_t id, std::size_t count) {
  if (!conn_ || count == 0) return;
  (void)ngtcp2_conn_extend_max_stream_offset(conn_, id, count);
  ngtcp2_conn_extend_max_offset(conn_, count);
}

// The handshake counts as done only if the server chose exactly the two ALPN bytes. Otherwise the
// callback fails, ngtcp2 returns an error, and on_error closes the connection while this reason
// stays first.
int QuicClient::on_handshake_completed() {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_.get(), &selected) != 0 || selected.size != 2 ||
      std::memcmp(selected.data, kQuicClientAlpn, 2) != 0) {
    fail("the server did not select the application protocol h3");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  established_ = true;
  notify();
  return 0;
}

// Bytes go straight into a pending read's room only when nothing older is buffered, which keeps
// them in order. Only those bytes are credited here; buffered bytes are credited when
// read_on_strand takes them. Example: a room of 100 with 40 filled, an empty buffer and a 100-byte
// chunk puts 60 in the room and 40 in inbound.
int QuicClient::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                               std::size_t length) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    consumed(id, length);  // a stream the server opened: its bytes are not for us
    return 0;
  }
  auto& stream = it->second;
  std::size_t direct = 0;
  if (stream.read_filled < stream.reading.size() && stream.inbound_head == stream.inbound.size()) {
    direct = std::min(length, stream.reading.size() - stream.read_filled);
    std::copy_n(data, direct, stream.reading.begin() + static_cast<std::ptrdiff_t>(stream.read_filled));
    stream.read_filled += direct;
    consumed(id, direct);
  }
  if (direct < length) {
    // The prefix already read is erased only when it is at least half the vector: a head of 600 in
    // 1000 is dropped, a head of 300 is kept.
    if (stream.inbound_head > 0 && stream.inbound_head * 2 >= stream.inbound.size()) {
      stream.inbound.erase(stream.inbound.begin(),
                           stream.inbound.begin() + static_cast<std::ptrdiff_t>(stream.inbound_head));
      stream.inbound_head = 0;
    }
    stream.inbound.insert(stream.inbound.end(), data + direct, data + length);
  }
  // FIN is only noted here; read_on_strand fails on it only when it still needs bytes.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin = true;
  notify();
  return 0;
}

int QuicClient::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
  outbound_.acked(id, offset, length);
  return 0;
}

// Only streams this client opened are tracked; a close on any other stream still wakes the
// waiters.
int QuicClient::on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) {
  if (auto it = streams_.find(id); it != streams_.end()) {
    it->second.closed = true;
    it->second.close_code = code;
  }
  notify();
  return 0;
}

int QuicClient::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (auto it = streams_.find(id); it != streams_.end()) it->second.reset = code;
  notify();
  return 0;
}

int QuicClient::on_credit() {
  notify();
  return 0;
}

// Each public operation holds self for its duration and runs its body on the strand, and
// exceptions come back to the caller through use_awaitable.
asio::awaitable<std::int64_t> QuicClient::open_bidi_stream() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, open_on_strand(), asio::use_awaitable);
}

asio::awaitable<void> QuicClient::write(std::int64_t id, std::vector<std::uint8_t>& data) {
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, write_on_strand(id, &data), asio::use_awaitable);
}

asio::awaitable<void> QuicClient::read_exact(std::int64_t id, std::span<std::uint8_t> out) {
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, read_on_strand(id, out), asio::use_awaitable);
}

asio::awaitable<void> QuicClient::close(std::uint64_t code, std::string reason) {
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, close_on_strand(code, std::move(reason)), asio::use_awaitable);
}

// Waits for bidirectional stream credit instead of failing when none is left. streams_[id] creates
// the entry, so the stream's data is kept instead of being dropped as a server stream's.
asio::awaitable<std::int64_t> QuicClient::open_on_strand() {
  for (;;) {
    if (failure_) throw_failure();
    if (ngtcp2_conn_get_streams_bidi_left(conn_) > 0) {
      std::int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv != 0) fail_channel(fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
      streams_[id];
      co_return id;
    }
    co_await wait_for_change();
  }
}

// The caller's bytes are moved into outbound_, and the caller's vector gets back a spare buffer
// from outbound_ to reuse.
asio::awaitable<void> QuicClient::write_on_strand(std::int64_t id, std::vector<std::uint8_t>* data) {
  if (failure_) throw_failure();
  auto& stream = streams_.at(id);
  // We never end or reset our own half: a half that is gone was stopped by the server
  // (STOP_SENDING), whose code ngtcp2 reports once the whole stream has closed.
  auto check = [&] {
    if (failure_) throw_failure();
    if (outbound_.is_shut(id) || stream.closed) {
      fail_channel(stream.close_code
                       ? fmt::format("the server stopped the stream (code {})", *stream.close_code)
                       : std::string("the server stopped the stream"));
    }
  };
  check();
  // Bytes that nothing holds back go out at once, which also finds out about a server that
  // stopped the stream (ngtcp2 tells of its STOP_SENDING only when we write); behind bytes
  // that wait for the congestion window, they join them and go out together.
  const bool idle = !outbound_.has_pending(id);
  // end is the stream offset just past these bytes.
  const std::uint64_t end = outbound_.push(id, std::move(*data));
  *data = outbound_.take_spare();
  if (idle) {
    flush();
  } else {
    schedule_flush();
  }
  // Done once what is still to be put into packets fits the send buffer; several writes in a
  // row then go out together in full packets.
  for (;;) {
    check();
    // With end at 1000 and 600 taken into packets, the write returns once kQuicClientSendBuffer is
    // at least 400.
    if (end - outbound_.taken(id) <= kQuicClientSendBuffer) break;
    co_await wait_for_change();
  }
}

// At most one posted flush is pending at a time; writes queued behind waiting bytes share it, so
// their bytes are packed together.
void QuicClient::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->flush_scheduled_ = false;
    self->flush();
  });
}

// First drains what inbound already holds, then exposes the rest of out as stream.reading, so
// on_stream_data fills it directly; read_filled counts the bytes in out.
asio::awaitable<void> QuicClient::read_on_strand(std::int64_t id, std::span<std::uint8_t> out) {
  if (failure_) throw_failure();
  auto& stream = streams_.at(id);
  const std::size_t buffered = stream.inbound.size() - stream.inbound_head;
  const std::size_t take = std::min(buffered, out.size());
  std::copy_n(stream.inbound.begin() + static_cast<std::ptrdiff_t>(stream.inbound_head), take,
              out.begin());
  stream.inbound_head += take;
  if (stream.inbound_head == stream.inbound.size()) {
    stream.inbound.clear();
    stream.inbound_head = 0;
  }
  // Credit is given back only for the bytes taken from the buffer; on_stream_data already credited
  // the ones it wrote directly.
  consumed(id, take);
  stream.reading = out;
  stream.read_filled = take;
  // The room is the caller's: it is never written once this read is over.
  struct Done {
    Stream& stream;
    ~Done() { stream.reading = {}; }
  } done{stream};
  // The checks run in order: a reset, then FIN with bytes still missing, then a connection
  // failure. An empty out skips the loop and returns after the flush.
  while (stream.read_filled < out.size()) {
    if (stream.reset) {
      fail_channel(fmt::format("the server reset the stream (code {})", *stream.reset));
    }
    if (stream.fin) {
      fail_channel(fmt::format("the stream ended after {} of {} bytes", stream.read_filled, out.size()));
    }
    if (failure_) throw_failure();
    co_await wait_for_change();
  }
  flush();  // the credit given back goes out now
}

// Closing a connection that has already ended does nothing. A batch the socket still refuses is
// dropped, so the CONNECTION_CLOSE with the application code and reason goes first; end follows
// whether or not it was sent.
asio::awaitable<void> QuicClient::close_on_strand(std::uint64_t code, std::string reason) {
  if (!conn_) co_return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  if (!batch_.empty() && !batch_.send(socket_)) batch_.clear();
  const auto room = batch_.next();
  const auto written = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, room.data(),
                                                          room.size(), &error, quic::quic_now());
  if (written > 0) {
    batch_.commit(static_cast<std::size_t>(written));
    (void)batch_.send(socket_);
  }
  end();
}

}  // namespace networking
