#include "networking/transport_hierarchy/websocket_transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "networking/transport/no_throw.hpp"
#include "networking/transport_hierarchy/channel_failure.hpp"

namespace networking {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Beast masks a client's frames through a buffer of this size; the default of 4 KiB costs a
// write call per 4 KiB of a large message.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What dialling needs of a ws:// or wss:// URL.
struct Target {
  bool tls = false;
  std::string host;     // a name, or an IP address without brackets
  bool host_is_ip = false;
  std::string port;
  std::string host_field;  // the Host header: the authority's host and port as written
  std::string resource;    // path and query
};

Target parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) fail_channel(fmt::format("invalid URL: {}", parsed.error().message()));
  const auto& url = *parsed;
  Target target;
  const auto scheme = url.scheme();
  if (scheme == "wss") {
    target.tls = true;
  } else if (scheme != "ws") {
    fail_channel(fmt::format("not a WebSocket URL: scheme {}", std::string(scheme)));
  }
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      target.host = url.host_ipv4_address().to_string();
      target.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      target.host = url.host_ipv6_address().to_string();
      target.host_is_ip = true;
      break;
    default:
      target.host = url.host();
      break;
  }
  if (target.host.empty()) fail_channel("the URL names no host");
  target.port = url.has_port() ? std::string(url.port()) : (target.tls ? "443" : "80");
  target.host_field = std::string(url.encoded_host_and_port());
  target.resource = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.resource += "?" + std::string(url.encoded_query());
  return target;
}

std::shared_ptr<asio::ssl::context> tls_context(const TransportOptions& options) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (options.trust_anchor_files.empty()) {
    context->set_default_verify_paths(ec);
    if (ec) fail_channel(fmt::format("cannot load the system trust store: {}", ec.message()));
  }
  for (const auto& file : options.trust_anchor_files) {
    context->load_verify_file(file, ec);
    if (ec) fail_channel(fmt::format("cannot load trust anchors from {}: {}", file, ec.message()));
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// Server name indication (for a name, never for an IP literal) and the check of the name or
// address against the certificate, on top of the chain check.
void expect_server(SSL* ssl, const Target& target) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = target.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
  if (set != 1) fail_channel(fmt::format("cannot check the server's certificate for {}", target.host));
  if (!target.host_is_ip && SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) {
    fail_channel(fmt::format("cannot send the server name {}", target.host));
  }
}

std::string tls_failure(SSL* ssl, const boost::system::error_code& ec) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verified));
  }
  return ec.message();
}

template <class Stream>
void configure(Stream& ws) {
  websocket::permessage_deflate no_compression;
  no_compression.client_enable = false;
  ws.set_option(no_compression);
  ws.read_message_max(kWebSocketReadMessageMax);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);
  ws.binary(true);
}

template <class Stream>
asio::awaitable<void> handshake(Stream& ws, const Target& target,
                                std::chrono::milliseconds limit) {
  websocket::stream_base::timeout timeouts{limit, websocket::stream_base::none(), false};
  ws.set_option(timeouts);
  auto [ec] = co_await ws.async_handshake(target.host_field, target.resource, kNoThrow);
  if (ec) fail_channel(ec.message());
}

}  // namespace

struct WebSocketTransport::Connection {
  // Outlives the stream that uses it.
  std::shared_ptr<asio::ssl::context> tls;
  std::variant<PlainStream, TlsStream> stream;
  beast::flat_buffer received;
  std::vector<std::uint8_t> outgoing;
  std::chrono::milliseconds close_limit;

  template <class... A>
  Connection(std::shared_ptr<asio::ssl::context> context, std::chrono::milliseconds limit,
             A&&... stream_args)
      : tls(std::move(context)), stream(std::forward<A>(stream_args)...), close_limit(limit) {}
};

WebSocketTransport::WebSocketTransport(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

WebSocketTransport::~WebSocketTransport() = default;

asio::awaitable<std::unique_ptr<WebSocketTransport>> WebSocketTransport::connect(
    std::string_view url, const TransportOptions& options) {
  const Target target = parse_target(url);
  const auto deadline = std::chrono::steady_clock::now() + options.attempt_limit;
  auto executor = co_await asio::this_coro::executor;

  tcp::resolver resolver(executor);
  auto [resolve_ec, addresses] = co_await resolver.async_resolve(target.host, target.port, kNoThrow);
  if (resolve_ec) fail_channel(resolve_ec.message());

  // Connecting and the TLS handshake run against the deadline, then the WebSocket handshake
  // gets what is left of it.
  beast::tcp_stream tcp(executor);
  tcp.expires_at(deadline);
  auto [connect_ec, connected] = co_await tcp.async_connect(addresses, kNoThrow);
  if (connect_ec) fail_channel(connect_ec.message());
  boost::system::error_code ignored;
  tcp.socket().set_option(tcp::no_delay(true), ignored);

  std::unique_ptr<Connection> connection;
  if (!target.tls) {
    connection = std::make_unique<Connection>(nullptr, options.close_limit,
                                              std::in_place_type<PlainStream>, std::move(tcp));
  } else {
    auto context = tls_context(options);
    auto& context_ref = *context;
    connection = std::make_unique<Connection>(std::move(context), options.close_limit,
                                              std::in_place_type<TlsStream>, std::move(tcp),
                                              context_ref);
    auto& ws = std::get<TlsStream>(connection->stream);
    SSL* ssl = ws.next_layer().native_handle();
    expect_server(ssl, target);
    auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (tls_ec) fail_channel(tls_failure(ssl, tls_ec));
  }
  const auto left = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()));
  co_await std::visit(
      [&](auto& ws) {
        configure(ws);
        // From here on the WebSocket's own time limits apply.
        beast::get_lowest_layer(ws).expires_never();
        return handshake(ws, target, left);
      },
      connection->stream);
  co_return std::unique_ptr<WebSocketTransport>(new WebSocketTransport(std::move(connection)));
}

asio::awaitable<void> WebSocketTransport::send(const TransportMessage& message) {
  auto& out = connection_->outgoing;
  out.clear();
  message.encode_into(out);
  auto [ec, written] = co_await std::visit(
      [&](auto& ws) { return ws.async_write(asio::buffer(out), kNoThrow); }, connection_->stream);
  if (ec) fail_channel(ec.message());
}

asio::awaitable<std::optional<TransportMessage>> WebSocketTransport::receive() {
  auto& buffer = connection_->received;
  for (;;) {
    buffer.clear();
    auto [ec, size] = co_await std::visit(
        [&](auto& ws) { return ws.async_read(buffer, kNoThrow); }, connection_->stream);
    if (ec == websocket::error::closed) co_return std::nullopt;
    if (ec) fail_channel(ec.message());
    const bool binary = std::visit([](auto& ws) { return ws.got_binary(); }, connection_->stream);
    if (!binary) continue;
    const auto data = buffer.cdata();
    auto message = TransportMessage::decode(
        platform::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!message) throw TransportError(TransportErrorKind::decode, message.error().message);
    co_return std::move(*message);
  }
}

asio::awaitable<void> WebSocketTransport::close() {
  auto [ec] = co_await std::visit(
      [&](auto& ws) {
        ws.set_option(websocket::stream_base::timeout{connection_->close_limit,
                                                      websocket::stream_base::none(), false});
        return ws.async_close(websocket::close_reason(), kNoThrow);
      },
      connection_->stream);
  if (ec) fail_channel(ec.message());
}

}  // namespace networking
