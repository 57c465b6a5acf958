// The QUIC endpoint's UDP loop: routing by connection ID, new connections, version
// negotiation and stateless resets.
#include "synchronizer_node/transport_server/quic_endpoint_core.hpp"

#include <gnutls/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/error.hpp"

namespace synchronizer_node::transport_server {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// A client's first datagram is padded to at least this size; anything smaller cannot open a
// connection in any version, and answering it would let a forged sender amplify.
constexpr std::size_t kMinInitialDatagram = 1200;
// A stateless reset is 5 or more unpredictable bytes and the 16-byte token. It is sent one
// byte shorter than what provoked it (so two endpoints cannot reset each other for ever) and
// no longer than a short packet needs to look real.
constexpr std::size_t kMinStatelessReset =
    NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr std::size_t kMaxStatelessReset = 43;
constexpr std::size_t kMaxDatagram = 65536;

bool transient(const boost::system::error_code& ec) {
  // ICMP errors of earlier sends and oversized datagrams say nothing about the socket.
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::message_size || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable;
}

}  // namespace

QuicEndpoint::QuicEndpoint(QuicExecutor executor, const udp::endpoint& local,
                           std::shared_ptr<const QuicServerTls> tls)
    : executor_(std::move(executor)), socket_(executor_), local_(local), tls_(std::move(tls)) {
  boost::system::error_code ec;
  socket_.open(local.protocol(), ec);
  if (!ec) socket_.bind(local, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) throw platform::Error(ec.message());
  local_ = socket_.local_endpoint(ec);
  if (ec) throw platform::Error(ec.message());
  if (gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size()) != 0)
    throw platform::Error("Failed to draw the stateless reset key");
}

asio::awaitable<void> QuicEndpoint::serve(AttemptHandler on_attempt) {
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  for (;;) {
    udp::endpoint from;
    auto [ec, size] = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (transient(ec)) continue;
      break;
    }
    on_datagram({buffer.data(), size}, from, on_attempt);
  }
  std::vector<std::shared_ptr<QuicConnection>> live;
  for (auto& [cid, connection] : connections_) live.push_back(connection);
  for (auto& connection : live) connection->release();
  connections_.clear();
}

void QuicEndpoint::on_datagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from,
                               const AttemptHandler& on_attempt) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kQuicCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (datagram.size() >= kMinInitialDatagram) send_version_negotiation(vc, from);
    return;
  }
  if (rv != 0) return;

  if (auto it = connections_.find(cid_key(vc.dcid, vc.dcidlen)); it != connections_.end()) {
    auto connection = it->second;  // the datagram may end it and drop the map's handle
    connection->on_datagram(datagram, from);
    return;
  }
  if ((datagram[0] & 0x80) == 0) {
    send_stateless_reset(datagram, vc, from);
    return;
  }
  ngtcp2_pkt_hd initial;
  if (ngtcp2_accept(&initial, datagram.data(), datagram.size()) != 0 ||
      initial.type != NGTCP2_PKT_INITIAL) {
    return;  // a late packet of a connection we no longer know, or garbage
  }
  auto connection = std::make_shared<QuicConnection>(*this, from);
  if (!connection->init(initial)) {
    connection->release();
    return;
  }
  on_attempt(connection);
  connection->on_datagram(datagram, from);
}

void QuicEndpoint::send(std::span<const std::uint8_t> datagram, const udp::endpoint& to) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
}

void QuicEndpoint::add_cid(std::string cid, std::shared_ptr<QuicConnection> connection) {
  connections_.insert_or_assign(std::move(cid), std::move(connection));
}

void QuicEndpoint::remove_cid(const std::string& cid) { connections_.erase(cid); }

bool QuicEndpoint::reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
  return ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(),
                                                      reset_secret_.size(), &cid) == 0;
}

void QuicEndpoint::send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to) {
  constexpr std::uint32_t kVersions[] = {NGTCP2_PROTO_VER_V1, NGTCP2_PROTO_VER_V2_DRAFT};
  std::uint8_t unused = 0;
  (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  std::array<std::uint8_t, kMinInitialDatagram> packet;
  auto written = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused,
                                                      vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                      kVersions, std::size(kVersions));
  if (written > 0) send({packet.data(), static_cast<std::size_t>(written)}, to);
}

void QuicEndpoint::send_stateless_reset(std::span<const std::uint8_t> datagram,
                                        const ngtcp2_version_cid& vc, const udp::endpoint& to) {
  if (datagram.size() <= kMinStatelessReset) return;
  auto size = std::min(datagram.size() - 1, kMaxStatelessReset);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (!reset_token(cid, token.data())) return;
  std::array<std::uint8_t, kMaxStatelessReset> unpredictable;
  if (gnutls_rnd(GNUTLS_RND_NONCE, unpredictable.data(), unpredictable.size()) != 0) return;
  std::array<std::uint8_t, kMaxStatelessReset> packet;
  auto written = ngtcp2_pkt_write_stateless_reset(packet.data(), size, token.data(),
                                                  unpredictable.data(),
                                                  size - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (written > 0) send({packet.data(), static_cast<std::size_t>(written)}, to);
}

}  // namespace synchronizer_node::transport_server
