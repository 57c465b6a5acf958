/*
 * Runs a small QUIC server over UDP, built on ngtcp2 and GnuTLS, on its own io_context thread.
 * Core owns the socket and a map from every connection ID to its Connection. Each time the socket
 * is readable, Core reads datagrams in batches, routes each one by its destination ID or accepts a
 * new Initial, and then flushes every connection. Connection wraps one ngtcp2_conn: it records
 * what the client did into the owner's Observed under a mutex and, in echo mode, sends
 * bidirectional stream data back. Public methods post their work onto the io thread and act on the
 * most recently accepted connection.
 */
#include "quic_test_server.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "networking/quic/quic_common.hpp"
#include "networking/quic/quic_server_tls.hpp"
#include "networking/quic/stream_queue.hpp"

namespace networking::test_support {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace networking::quic;

namespace {

// The length of the IDs this server issues. on_datagram also passes it to the packet decoder,
// because short-header packets do not carry their destination ID length.
constexpr std::size_t kCidLength = 16;
constexpr std::size_t kRecordedBytes = QuicTestServer::kRecordedBytes;
// These windows serve both as the initial flow-control limits in the transport parameters and as
// the ceilings for window growth in the settings.
constexpr std::uint64_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;

// Turns raw ID bytes into a string so they can serve as an unordered_map key.
std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

struct Connection;

// Lives only on the io thread, except for update, which takes the owner's mutex. latest is the
// connection accepted most recently, and some observations are recorded only for it.
struct QuicTestServer::Core {
  QuicTestServer& owner;
  asio::io_context& io;
  udp::socket socket;
  udp::endpoint local;
  QuicServerTls tls;
  Mode mode;
  DatagramReader reader;
  std::unordered_map<std::string, std::shared_ptr<Connection>> by_cid;
  std::shared_ptr<Connection> latest;

  // The local endpoint is read back after binding, so the address reported to tests is the one
  // actually bound.
  Core(QuicTestServer& server, const udp::endpoint& address, const IssuedCertificate& leaf, Mode m)
      : owner(server),
        io(server.io_),
        socket(server.io_, address),
        tls(leaf.certificate_der, leaf.private_key_der),
        mode(m) {
    // The socket is non-blocking because receive reads synchronously in a loop after each
    // readiness wait, and it must stop when the queue is empty.
    socket.non_blocking(true);
    socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
    socket.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024));
    local = socket.local_endpoint();
  }

  // Applies change to observed_ under the owner's mutex, since observed() copies that state from
  // other threads.
  void update(const std::function<void(Observed&)>& change) {
    std::lock_guard lock(owner.mutex_);
    change(owner.observed_);
  }

  void receive();
  void on_datagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from);
};

// Shared by every by_cid entry that names one of its IDs. weak_from_this lets timers outlive it,
// and shared_from_this lets callbacks register new IDs.
struct Connection : std::enable_shared_from_this<Connection> {
  QuicTestServer::Core& core;
  udp::endpoint remote;
  // Null before creation and after release; every path that uses conn checks it first.
  ngtcp2_conn* conn = nullptr;
  TlsSession session;
  ngtcp2_crypto_conn_ref ref{};
  // Every ID registered in by_cid for this connection, so that release can remove them all.
  std::vector<std::string> cids;
  ExpiryTimer timer;
  StreamQueue out;
  // The first bidirectional stream the client sent data on; send_raw, finish_stream and
  // reset_stream target it.
  std::optional<std::int64_t> first_stream;
  std::unique_ptr<DatagramBatch> batch = std::make_unique<DatagramBatch>();

  Connection(QuicTestServer::Core& c, udp::endpoint from)
      : core(c), remote(from), timer(c.io.get_executor()) {}
  ~Connection() {
    if (conn) ngtcp2_conn_del(conn);
  }

  bool is_latest() const { return core.latest.get() == this; }

  // Frees the library connection, stops its timer and unregisters its IDs. self holds a reference
  // during the erasures, because by_cid may hold the last one and destroying this object in the
  // middle of the loop would break it.
  void release() {
    if (!conn) return;
    ngtcp2_conn_del(conn);
    conn = nullptr;
    timer.cancel();
    auto self = shared_from_this();
    for (const auto& cid : cids) core.by_cid.erase(cid);
  }

  // A full socket buffer drops the batch, which QUIC repairs as a loss.
  bool send(DatagramBatch& b) {
    if (!b.send(core.socket, &remote)) b.clear();
    return true;
  }

  // Writes any queued stream data and protocol packets through the batch, then rearms the timer
  // for the new expiry. A write error ends the connection through fail.
  void flush() {
    if (!conn) return;
    bool full = false;
    const int rv = out.write_packets(
        conn, *batch, [this](DatagramBatch& b) { return send(b); }, full, [](std::int64_t) {});
    if (rv != 0) {
      fail(rv);
      return;
    }
    arm();
  }

  // The callback holds only a weak reference and checks conn, so a connection that is destroyed or
  // released before the timer fires is left alone. After the library handles the expiry, flush
  // sends whatever it produced.
  void arm() {
    timer.arm(ngtcp2_conn_get_expiry(conn), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || !self->conn) return;
      self->timer.fired();
      const int rv = ngtcp2_conn_handle_expiry(self->conn, quic_now());
      if (rv != 0) {
        self->fail(rv);
        return;
      }
      self->flush();
    });
  }

  // NGTCP2_ERR_DRAINING means the peer closed, so its close error is recorded for the latest
  // connection: whether it was an application close, its code and its reason. Idle timeouts and
  // dropped connections end silently. Any other error sends a transport CONNECTION_CLOSE built
  // from the library error. Every path then releases the connection.
  void fail(int liberr) {
    if (liberr == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error error;
      ngtcp2_conn_get_connection_close_error(conn, &error);
      QuicTestServer::PeerClose close{
          error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, error.error_code,
          std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen)};
      if (is_latest()) core.update([&](auto& seen) { seen.client_close = close; });
    } else if (liberr != NGTCP2_ERR_IDLE_CLOSE && liberr != NGTCP2_ERR_DROP_CONN) {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
      write_close(error);
    }
    release();
  }

  // The batch is cleared first so that only the single close packet is sent. If the write yields
  // nothing, nothing is sent.
  void write_close(const ngtcp2_connection_close_error& error) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    batch->clear();
    const auto room = batch->next();
    const auto written = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, room.data(),
                                                            room.size(), &error, quic_now());
    if (written > 0) {
      batch->commit(static_cast<std::size_t>(written));
      send(*batch);
    }
  }

  // Returns the consumed bytes as credit at once, on both the stream and the connection, so the
  // client's windows never shrink. Stream data received 1000 bytes past the window therefore opens
  // the window by another 1000. The stream result is ignored.
  void extend(std::int64_t id, std::size_t length) {
    (void)ngtcp2_conn_extend_max_stream_offset(conn, id, length);
    ngtcp2_conn_extend_max_offset(conn, length);
  }

  // Handles stream data for any connection. bytes_received counts everything, while received keeps
  // only the first kRecordedBytes. For example, if it is 10 bytes short of that limit and 100
  // bytes arrive, 10 are kept and the count grows by 100.
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t length) {
    if (!first_stream && ngtcp2_is_bidi_stream(id)) {
      first_stream = id;
      if (is_latest()) core.update([&](auto& seen) { seen.stream = id; });
    }
    core.update([&](auto& seen) {
      seen.bytes_received += length;
      const std::size_t room = kRecordedBytes - std::min(kRecordedBytes, seen.received.size());
      seen.received.append(reinterpret_cast<const char*>(data), std::min(room, length));
    });
    // Only bidirectional streams are echoed, and a FIN from the client is mirrored as a FIN on the
    // same stream.
    if (core.mode == QuicTestServer::Mode::echo && ngtcp2_is_bidi_stream(id)) {
      if (length > 0) out.push(id, std::vector<std::uint8_t>(data, data + length));
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) out.finish(id);
    }
    extend(id, length);
    return 0;
  }
};

namespace {

Connection* connection_of(void* user_data) { return static_cast<Connection*>(user_data); }

// Runs before and after each ClientHello. Before it, the hook parses the raw extensions and
// records the client's signature_algorithms. That extension's body starts with a 2-byte list
// length, so the loop reads 2-byte big-endian codes from offset 2. Only the call after the message
// reaches require_h3, because the earlier one returns.
int hello_hook(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
               const gnutls_datum_t* message) {
  if (when == GNUTLS_HOOK_PRE) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* connection = static_cast<Connection*>(ref->user_data);
    std::vector<std::uint16_t> schemes;
    gnutls_ext_raw_parse(
        &schemes,
        [](void* context, unsigned id, const unsigned char* data, unsigned size) -> int {
          if (id != 13 || size < 2) return 0;  // signature_algorithms
          auto& out = *static_cast<std::vector<std::uint16_t>*>(context);
          for (unsigned i = 2; i + 1 < size; i += 2) {
            out.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
          }
          return 0;
        },
        message, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
    connection->core.update([&](auto& seen) { seen.signature_schemes = schemes; });
    return 0;
  }
  return require_h3(session, type, when, incoming, message);
}

// Extends the shared crypto callbacks with the server-side handlers. user_data is always the
// Connection pointer given to ngtcp2_conn_server_new.
ngtcp2_callbacks server_callbacks() {
  auto cb = crypto_callbacks();
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.handshake_completed = [](ngtcp2_conn*, void* user_data) {
    auto* connection = connection_of(user_data);
    if (connection->is_latest()) {
      connection->core.update([](auto& seen) { seen.handshake_completed = true; });
    }
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t length, void* user_data, void*) {
    return connection_of(user_data)->on_stream_data(flags, id, data, length);
  };
  // Tells the stream queue which byte range of a stream the client has acknowledged.
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                   std::uint64_t length, void* user_data, void*) {
    connection_of(user_data)->out.acked(id, offset, length);
    return 0;
  };
  // Fills in a random ID and a random stateless reset token. The ID is registered both in by_cid
  // and in the connection's own list, so that release can find it later.
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t length, void* user_data) {
    auto* connection = connection_of(user_data);
    cid->datalen = length;
    quic_random(cid->data, length);
    quic_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto key = cid_key(cid->data, length);
    connection->cids.push_back(key);
    connection->core.by_cid[key] = connection->shared_from_this();
    return 0;
  };
  // The ID stays in the connection's list; the later erase during release finds nothing and does
  // nothing.
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    connection_of(user_data)->core.by_cid.erase(cid_key(cid->data, cid->datalen));
    return 0;
  };
  return cb;
}

}  // namespace

// Waits for readability, then reads batch after batch while each batch comes back full, since a
// full batch suggests that more datagrams are queued. An error, such as cancellation on stop, ends
// the loop.
void QuicTestServer::Core::receive() {
  socket.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code read_error;
    while (reader.read(socket, read_error, [&](std::span<const std::uint8_t> datagram,
                                               const udp::endpoint& from) {
      on_datagram(datagram, from);
    }) == DatagramReader::kMaxDatagrams) {
    }
    // Iterates over a copy of the map, because flush can fail and release a connection, which
    // erases entries from by_cid. The copy also keeps each connection alive during its flush.
    for (auto& [cid, connection] : std::unordered_map(by_cid)) connection->flush();
    receive();
  });
}

// A datagram that cannot be decoded is dropped. One whose destination ID is known goes to that
// connection. Otherwise it must be a valid Initial, which creates a new connection; anything else
// is dropped.
void QuicTestServer::Core::on_datagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength) != 0) return;
  std::shared_ptr<Connection> connection;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    connection = it->second;
  } else {
    ngtcp2_pkt_hd initial;
    if (ngtcp2_accept(&initial, datagram.data(), datagram.size()) != 0) return;
    connection = std::make_shared<Connection>(*this, from);
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    quic_random(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic_now();
    settings.max_window = kConnectionWindow;
    settings.max_stream_window = kStreamWindow;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The new connection allows 100 bidirectional and 3 unidirectional streams, and closes after
    // 30 seconds idle. original_dcid echoes the client's first destination ID, as a server must.
    params.initial_max_streams_bidi = 100;
    params.initial_max_streams_uni = 3;
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    params.original_dcid = initial.dcid;
    auto callbacks = server_callbacks();
    auto path = path_between(local, connection->remote);
    if (ngtcp2_conn_server_new(&connection->conn, &initial.scid, &scid, &path, initial.version,
                               &callbacks, &settings, &params, nullptr, connection.get()) != 0) {
      // On failure, the connection is not yet registered, so it is freed when this function
      // returns.
      connection->conn = nullptr;
      return;
    }
    connection->session = tls.new_session();
    if (!connection->session) return;
    gnutls_handshake_set_hook_function(connection->session.get(), GNUTLS_HANDSHAKE_CLIENT_HELLO,
                                       GNUTLS_HOOK_BOTH, hello_hook);
    // The crypto helpers and hello_hook reach the connection through this ref, which is stored as
    // the GnuTLS session pointer.
    connection->ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Connection*>(ref->user_data)->conn;
    };
    connection->ref.user_data = connection.get();
    gnutls_session_set_ptr(connection->session.get(), &connection->ref);
    ngtcp2_conn_set_tls_native_handle(connection->conn, connection->session.get());
    // The connection is registered under the client's original destination ID as well as its own
    // new ID, so that retransmitted Initials and later packets both find it.
    for (const auto& key : {cid_key(initial.dcid.data, initial.dcid.datalen),
                            cid_key(scid.data, scid.datalen)}) {
      connection->cids.push_back(key);
      by_cid[key] = connection;
    }
    // The new connection becomes latest, and the per-connection observations are reset for it
    // while the connection count grows.
    latest = connection;
    update([](auto& seen) {
      ++seen.connections;
      seen.handshake_completed = false;
      seen.stream.reset();
      seen.client_close.reset();
    });
  }
  if (!connection->conn) return;
  auto path = path_between(local, connection->remote);
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(connection->conn, &path, &info, datagram.data(),
                                      datagram.size(), quic_now());
  // Read errors go through fail, which may send a close and always releases the connection.
  if (rv != 0) connection->fail(rv);
}

QuicTestServer::QuicTestServer(const udp::endpoint& address, const IssuedCertificate& leaf, Mode mode)
    : core_(std::make_unique<Core>(*this, address, leaf, mode)) {
  // The address is taken from the bound socket, and receive is queued before the thread starts, so
  // io_.run has pending work and does not return at once.
  address_ = core_->local;
  core_->receive();
  thread_ = std::thread([this] { io_.run(); });
}

QuicTestServer::~QuicTestServer() {
  // Stopping and joining first guarantees that no handler runs while the connections are released
  // below.
  io_.stop();
  thread_.join();
  // release() takes a connection's ids out of by_cid, so the walk is over the map moved aside.
  const auto connections = std::exchange(core_->by_cid, {});
  for (const auto& [cid, connection] : connections) connection->release();
  // Dropping latest releases the last reference the server holds to that connection.
  core_->latest.reset();
}

// Every action runs on the io thread, so Core and its connections are touched only there;
// observed_ is the only state shared across threads.
void QuicTestServer::post(std::function<void(Core&)> action) {
  asio::post(io_, [this, action = std::move(action)] { action(*core_); });
}

// Does nothing if there is no connection, if it has been released, or if the client has not yet
// sent on a bidirectional stream.
void QuicTestServer::send_raw(std::string bytes) {
  post([bytes = std::move(bytes)](Core& core) {
    auto& c = core.latest;
    if (!c || !c->conn || !c->first_stream) return;
    c->out.push(*c->first_stream, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    c->flush();
  });
}

void QuicTestServer::finish_stream() {
  post([](Core& core) {
    auto& c = core.latest;
    if (!c || !c->conn || !c->first_stream) return;
    c->out.finish(*c->first_stream);
    c->flush();
  });
}

// Shuts down the stream's writing with the given code, and tells the queue the stream is shut
// before flushing.
void QuicTestServer::reset_stream(std::uint64_t code) {
  post([code](Core& core) {
    auto& c = core.latest;
    if (!c || !c->conn || !c->first_stream) return;
    (void)ngtcp2_conn_shutdown_stream_write(c->conn, *c->first_stream, code);
    c->out.shut(*c->first_stream);
    c->flush();
  });
}

// Sends an application close with the given code and reason, then releases the connection at once.
void QuicTestServer::close_connection(std::uint64_t code, std::string reason) {
  post([code, reason = std::move(reason)](Core& core) {
    auto& c = core.latest;
    if (!c || !c->conn) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    c->write_close(error);
    c->release();
  });
}

// Returns a copy taken under the mutex, so the caller gets a consistent snapshot.
QuicTestServer::Observed QuicTestServer::observed() const {
  std::lock_guard lock(mutex_);
  return observed_;
}

}  // namespace networking::test_support
