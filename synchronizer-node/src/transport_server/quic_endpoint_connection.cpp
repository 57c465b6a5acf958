// One QUIC connection of the endpoint: ngtcp2 driven by datagrams and its expiry timer.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "synchronizer_node/transport_server/quic_endpoint_core.hpp"

namespace synchronizer_node::transport_server {
namespace asio = boost::asio;
using asio::ip::udp;
using networking::quic::describe_local_error;
using networking::quic::describe_peer_close;
using networking::quic::quic_now;
using networking::quic::quic_random;
using networking::quic::to_ngtcp2;

namespace {

constexpr std::size_t kMaxPacket = 1500;

QuicConnection* self(void* user_data) { return static_cast<QuicConnection*>(user_data); }

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  return self(user_data)->on_handshake_completed();
}
int stream_open_cb(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  return self(user_data)->on_stream_open(stream_id);
}
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                             std::size_t cidlen, void* user_data) {
  return self(user_data)->on_new_connection_id(cid, token, cidlen);
}
int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return self(user_data)->on_remove_connection_id(cid);
}
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn();
}

ngtcp2_callbacks server_callbacks() {
  auto cb = networking::quic::crypto_callbacks();
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  return cb;
}

}  // namespace

QuicConnection::QuicConnection(QuicEndpoint& endpoint, udp::endpoint remote)
    : endpoint_(&endpoint),
      remote_(remote),
      timer_(endpoint_->executor()),
      changed_(endpoint_->executor(), asio::steady_timer::time_point::max()) {}

QuicConnection::~QuicConnection() {
  if (conn_) ngtcp2_conn_del(conn_);
}

ngtcp2_path QuicConnection::path_to(const udp::endpoint& remote) {
  path_remote_ = remote;
  const auto& local = endpoint_->local();
  return ngtcp2_path{
      {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data())),
       static_cast<ngtcp2_socklen>(local.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(path_remote_.data()),
       static_cast<ngtcp2_socklen>(path_remote_.size())},
      nullptr};
}

bool QuicConnection::init(const ngtcp2_pkt_hd& initial) {
  ngtcp2_cid scid;
  scid.datalen = kQuicCidLength;
  do {
    quic_random(scid.data, scid.datalen);
  } while (endpoint_->has_cid(cid_key(scid.data, scid.datalen)));

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now();
  settings.handshake_timeout = to_ngtcp2(kQuicHandshakeTimeout);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = kQuicMaxStreamsBidi;
  params.initial_max_streams_uni = kQuicMaxStreamsUni;
  params.initial_max_stream_data_bidi_local = kQuicMaxStreamData;
  params.initial_max_stream_data_bidi_remote = kQuicMaxStreamData;
  params.initial_max_stream_data_uni = kQuicMaxStreamData;
  params.initial_max_data = kQuicMaxData;
  params.max_idle_timeout = to_ngtcp2(kQuicIdleTimeout);
  params.original_dcid = initial.dcid;
  params.stateless_reset_token_present = 1;
  if (!endpoint_->reset_token(scid, params.stateless_reset_token)) return false;

  auto callbacks = server_callbacks();
  auto path = path_to(remote_);
  if (ngtcp2_conn_server_new(&conn_, &initial.scid, &scid, &path, initial.version, &callbacks,
                             &settings, &params, nullptr, this) != 0) {
    conn_ = nullptr;
    return false;
  }
  tls_ = endpoint_->tls();
  session_ = tls_->new_session();
  if (!session_) return false;
  conn_ref_.get_conn = get_conn_cb;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_.get(), &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_.get());

  // The client's Initial and Handshake packets still carry the ID it chose itself.
  auto self = shared_from_this();
  for (auto key : {cid_key(initial.dcid.data, initial.dcid.datalen),
                   cid_key(scid.data, scid.datalen)}) {
    cids_.push_back(key);
    endpoint_->add_cid(key, self);
  }
  return true;
}

void QuicConnection::on_datagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
  switch (state_) {
    case State::closing:
      // Answer with our close again, less often the more the peer sends.
      ++packets_while_closing_;
      if ((packets_while_closing_ & (packets_while_closing_ - 1)) == 0)
        endpoint_->send(close_packet_, from);
      return;
    case State::draining:
    case State::closed:
      return;
    default:
      break;
  }
  auto path = path_to(from);
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, datagram.data(), datagram.size(), quic_now());
  if (rv != 0) {
    on_error(rv);
    return;
  }
  flush();
}

void QuicConnection::flush() {
  std::array<std::uint8_t, kMaxPacket> packet;
  auto now = quic_now();
  auto size = std::min(packet.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  for (;;) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize written;
    if (pending_fin_) {
      ngtcp2_ssize accepted = -1;
      written = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, packet.data(), size, &accepted,
                                          NGTCP2_WRITE_STREAM_FLAG_FIN, *pending_fin_, nullptr, 0,
                                          now);
      if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        pending_fin_.reset();  // the stream is gone already: nothing left to end
        continue;
      }
      if (accepted >= 0) pending_fin_.reset();
    } else {
      written = ngtcp2_conn_write_pkt(conn_, &ps.path, &info, packet.data(), size, now);
    }
    if (written < 0) {
      on_error(static_cast<int>(written));
      return;
    }
    if (written == 0) break;
    udp::endpoint to;
    std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
    to.resize(ps.path.remote.addrlen);
    endpoint_->send({packet.data(), static_cast<std::size_t>(written)}, to);
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  arm_timer();
}

void QuicConnection::on_error(int liberr) {
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      start_draining();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      // Silently gone: an idle timeout sends nothing, and ngtcp2 asks us to drop the rest.
      fail(describe_local_error(liberr, 0));
      release();
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  auto alert = ngtcp2_conn_get_tls_alert(conn_);
  if (liberr == NGTCP2_ERR_CRYPTO && alert != 0) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  }
  fail(describe_local_error(liberr, alert));
  start_closing(error);
}

void QuicConnection::start_closing(const ngtcp2_connection_close_error& error) {
  std::array<std::uint8_t, kMaxPacket> packet;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  auto now = quic_now();
  auto size = std::min(packet.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  auto written =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, packet.data(), size, &error, now);
  if (written <= 0) {
    release();  // no keys to protect a close yet, or nothing to say: just forget it
    return;
  }
  close_packet_.assign(packet.begin(), packet.begin() + written);
  endpoint_->send(close_packet_, remote_);
  state_ = State::closing;
  notify();
  arm_timer_at(now + 3 * ngtcp2_conn_get_pto(conn_));
}

void QuicConnection::start_draining() {
  if (state_ == State::handshaking) {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn_, &error);
    fail(describe_peer_close(error));
  }
  state_ = State::draining;
  notify();
  arm_timer_at(quic_now() + 3 * ngtcp2_conn_get_pto(conn_));
}

void QuicConnection::fail(std::string text) {
  if (state_ == State::handshaking && !failure_) failure_ = std::move(text);
}

void QuicConnection::release() {
  if (state_ == State::closed && !endpoint_) return;
  fail("connection lost");
  state_ = State::closed;
  timer_.cancel();
  notify();
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  session_.reset();
  // Removing the last ID may drop the endpoint's handle; the caller holds another.
  if (auto* endpoint = std::exchange(endpoint_, nullptr)) {
    for (const auto& cid : std::exchange(cids_, {})) endpoint->remove_cid(cid);
  }
}

void QuicConnection::arm_timer() {
  arm_timer_at(ngtcp2_conn_get_expiry(conn_));
}

void QuicConnection::arm_timer_at(ngtcp2_tstamp expiry) {
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed or cancelled
    if (auto self = weak.lock()) self->on_timer();
  });
}

void QuicConnection::on_timer() {
  switch (state_) {
    case State::closing:
    case State::draining:
      release();  // the closing or draining period is over
      return;
    case State::closed:
      return;
    default:
      break;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, quic_now());
  if (rv != 0) {
    on_error(rv);
    return;
  }
  flush();
}

int QuicConnection::on_handshake_completed() {
  state_ = State::established;
  established_ = true;
  notify();
  return 0;
}

int QuicConnection::on_stream_open(std::int64_t stream_id) {
  if (!first_stream_ && ngtcp2_is_bidi_stream(stream_id) &&
      !ngtcp2_conn_is_local_stream(conn_, stream_id)) {
    first_stream_ = stream_id;
    notify();
  }
  return 0;
}

int QuicConnection::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  do {
    quic_random(cid->data, cidlen);
  } while (endpoint_->has_cid(cid_key(cid->data, cidlen)));
  if (!endpoint_->reset_token(*cid, token)) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto key = cid_key(cid->data, cidlen);
  cids_.push_back(key);
  endpoint_->add_cid(std::move(key), shared_from_this());
  return 0;
}

int QuicConnection::on_remove_connection_id(const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  std::erase(cids_, key);
  endpoint_->remove_cid(key);
  return 0;
}

void QuicConnection::notify() { changed_.cancel(); }

asio::awaitable<void> QuicConnection::wait_for_change() {
  co_await changed_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::optional<std::string>> QuicConnection::handshake() {
  for (;;) {
    if (established_) co_return std::nullopt;
    if (failure_) co_return failure_;
    co_await wait_for_change();
  }
}

asio::awaitable<std::optional<std::int64_t>> QuicConnection::accept_bidi_stream() {
  for (;;) {
    if (is_closed()) co_return std::nullopt;
    if (first_stream_ && !stream_taken_) {
      stream_taken_ = true;
      co_return first_stream_;
    }
    co_await wait_for_change();
  }
}

void QuicConnection::finish_stream(std::int64_t stream_id) {
  if (is_closed()) return;
  (void)ngtcp2_conn_shutdown_stream_read(conn_, stream_id, 0);
  pending_fin_ = stream_id;
  flush();
}

}  // namespace synchronizer_node::transport_server
