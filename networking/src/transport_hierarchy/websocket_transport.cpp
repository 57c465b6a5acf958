#include "networking/transport_hierarchy/websocket_transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
#include "platform/waiter.hpp"

namespace networking {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Beast masks a client's frames through a buffer of this size; the default of 4 KiB costs a
// write call per 4 KiB of a large message.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

// A completion handler behind one type, with the executor it runs on and the slot that cancels
// it.
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler handler, const executor_type& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        call_(std::make_unique<Call<Handler>>(std::move(handler))) {}

  // The handler's memory is released before it runs, as Asio's own operations do.
  void operator()(Args... args) { call_->invoke(call_, std::forward<Args>(args)...); }
  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void invoke(std::unique_ptr<Base>& self, Args... args) = 0;
  };
  template <class Handler>
  struct Call final : Base {
    explicit Call(Handler h) : handler(std::move(h)) {}
    void invoke(std::unique_ptr<Base>& self, Args... args) override {
      Handler local(std::move(handler));
      self.reset();
      std::move(local)(std::forward<Args>(args)...);
    }
    Handler handler;
  };

  executor_type executor_;
  cancellation_slot_type slot_;
  std::unique_ptr<Base> call_;
};

// The byte stream under the WebSocket, TCP or TLS over TCP, behind one type: Beast's WebSocket
// operations are built once for both kinds, not once per kind (their code is most of this
// file's build), and each operation of the layer below is built once, for ErasedHandler.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = ErasedHandler<boost::system::error_code, std::size_t>;
  using DoneHandler = ErasedHandler<boost::system::error_code>;

  virtual ~ByteStream() = default;
  virtual executor_type get_executor() noexcept = 0;

  // Calls `written` once the next `bytes` bytes have been written (before the handler of the
  // write that completes them runs). A failed write tells nothing: the operation that made it
  // reports the failure.
  void watch_writes(std::size_t bytes, std::function<void()> written) {
    watched_bytes_ = bytes;
    on_watched_written_ = std::move(written);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          start_read(gather(buffers, read_buffers_), IoHandler(std::move(handler), get_executor()));
        },
        token, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          IoHandler erased(std::move(handler), get_executor());
          if (on_watched_written_) erased = IoHandler(Watched{std::move(erased), this}, get_executor());
          start_write(gather(buffers, write_buffers_), std::move(erased));
        },
        token, buffers);
  }

 protected:
  virtual void start_read(std::span<const asio::mutable_buffer> buffers, IoHandler handler) = 0;
  virtual void start_write(std::span<const asio::const_buffer> buffers, IoHandler handler) = 0;
  virtual void close_socket() = 0;
  virtual void start_teardown(beast::role_type role, DoneHandler handler) = 0;

 private:
  // A socket takes at most 64 buffers in one call, and TLS one; a read or write of part of the
  // sequence is what *_some promises.
  static constexpr std::size_t kMaxBuffers = 64;

  template <class Buffers, class Buffer>
  static std::span<const Buffer> gather(const Buffers& buffers,
                                        std::array<Buffer, kMaxBuffers>& out) {
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < kMaxBuffers; ++it) {
      out[n++] = Buffer(*it);
    }
    return {out.data(), n};
  }

  // Beast's hooks, found by argument-dependent lookup: closing the socket when a WebSocket time
  // limit passes, and the transport's part of the closing handshake (only the asynchronous one
  // is used).
  friend void beast_close_socket(ByteStream& stream) { stream.close_socket(); }
  template <class Handler>
  friend void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
    stream.start_teardown(role, DoneHandler(std::forward<Handler>(handler), stream.get_executor()));
  }

  // A write's handler that counts what it wrote toward watch_writes() first.
  struct Watched {
    using executor_type = asio::any_io_executor;
    using cancellation_slot_type = asio::cancellation_slot;
    IoHandler inner;
    ByteStream* stream;
    void operator()(boost::system::error_code ec, std::size_t n) {
      if (!ec) stream->count_written(n);
      inner(ec, n);
    }
    executor_type get_executor() const noexcept { return inner.get_executor(); }
    cancellation_slot_type get_cancellation_slot() const noexcept { return inner.get_cancellation_slot(); }
  };

  void count_written(std::size_t n) {
    if (!on_watched_written_) return;
    watched_bytes_ -= std::min(n, watched_bytes_);
    if (watched_bytes_ > 0) return;
    auto written = std::move(on_watched_written_);
    on_watched_written_ = nullptr;
    written();
  }

  // One read and one write at a time, as the WebSocket stream runs them.
  std::array<asio::mutable_buffer, kMaxBuffers> read_buffers_;
  std::array<asio::const_buffer, kMaxBuffers> write_buffers_;
  std::size_t watched_bytes_ = 0;
  std::function<void()> on_watched_written_;
};

template <class Next>
class ByteStreamOf final : public ByteStream {
 public:
  template <class... A>
  explicit ByteStreamOf(A&&... args) : next_(std::forward<A>(args)...) {}

  Next& next() { return next_; }
  executor_type get_executor() noexcept override { return next_.get_executor(); }

 protected:
  void start_read(std::span<const asio::mutable_buffer> buffers, IoHandler handler) override {
    next_.async_read_some(buffers, std::move(handler));
  }
  void start_write(std::span<const asio::const_buffer> buffers, IoHandler handler) override {
    next_.async_write_some(buffers, std::move(handler));
  }
  void close_socket() override { beast::close_socket(beast::get_lowest_layer(next_)); }
  void start_teardown(beast::role_type role, DoneHandler handler) override {
    using websocket::async_teardown;
    async_teardown(role, next_, std::move(handler));
  }

 private:
  Next next_;
};

using PlainBytes = ByteStreamOf<beast::tcp_stream>;
using TlsBytes = ByteStreamOf<beast::ssl_stream<beast::tcp_stream>>;
using WebSocket = websocket::stream<ByteStream&>;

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

void configure(WebSocket& ws) {
  websocket::permessage_deflate no_compression;
  no_compression.client_enable = false;
  ws.set_option(no_compression);
  ws.read_message_max(kWebSocketReadMessageMax);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);
  ws.binary(true);
}

asio::awaitable<void> handshake(WebSocket& ws, const Target& target,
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
  std::unique_ptr<ByteStream> bytes;
  WebSocket ws;
  beast::flat_buffer received;
  std::vector<std::uint8_t> outgoing;
  std::chrono::milliseconds close_limit;
  // close() has started the closing handshake, which goes on by itself: the transport uses
  // the WebSocket stream no more.
  bool closed = false;

  Connection(std::shared_ptr<asio::ssl::context> context, std::unique_ptr<ByteStream> stream,
             std::chrono::milliseconds limit)
      : tls(std::move(context)), bytes(std::move(stream)), ws(*bytes), close_limit(limit) {}
};

WebSocketTransport::WebSocketTransport(std::shared_ptr<Connection> connection)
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

  std::shared_ptr<Connection> connection;
  if (!target.tls) {
    // From here on the WebSocket's own time limits apply.
    tcp.expires_never();
    connection = std::make_shared<Connection>(
        nullptr, std::make_unique<PlainBytes>(std::move(tcp)), options.close_limit);
  } else {
    auto context = tls_context(options);
    auto bytes = std::make_unique<TlsBytes>(std::move(tcp), *context);
    auto& tls = bytes->next();
    SSL* ssl = tls.native_handle();
    expect_server(ssl, target);
    auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (tls_ec) fail_channel(tls_failure(ssl, tls_ec));
    beast::get_lowest_layer(tls).expires_never();
    connection = std::make_shared<Connection>(std::move(context), std::move(bytes),
                                              options.close_limit);
  }
  const auto left = std::max(std::chrono::milliseconds(1),
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()));
  configure(connection->ws);
  co_await handshake(connection->ws, target, left);
  co_return std::unique_ptr<WebSocketTransport>(new WebSocketTransport(std::move(connection)));
}

asio::awaitable<void> WebSocketTransport::send(const TransportMessage& message) {
  if (connection_->closed) fail_channel(make_error_code(websocket::error::closed).message());
  auto& out = connection_->outgoing;
  out.clear();
  message.encode_into(out);
  auto [ec, written] = co_await connection_->ws.async_write(asio::buffer(out), kNoThrow);
  if (ec) fail_channel(ec.message());
}

asio::awaitable<std::optional<TransportMessage>> WebSocketTransport::receive() {
  if (connection_->closed) co_return std::nullopt;
  auto& buffer = connection_->received;
  auto& ws = connection_->ws;
  for (;;) {
    buffer.clear();
    auto [ec, size] = co_await ws.async_read(buffer, kNoThrow);
    if (ec == websocket::error::closed) co_return std::nullopt;
    // The connection ending between messages without a Close ends the message stream as well;
    // a message it cuts short is a failure.
    const bool connection_ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    if (connection_ended && buffer.size() == 0 && ws.is_message_done()) co_return std::nullopt;
    if (ec) fail_channel(ec.message());
    if (!ws.got_binary()) continue;
    const auto data = buffer.cdata();
    auto message = TransportMessage::decode(
        platform::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!message) throw TransportError(TransportErrorKind::decode, message.error().message);
    co_return std::move(*message);
  }
}

namespace {

// How a close() ends: our Close frame written, or the closing handshake over first (failed, as
// a rule). Settled once, from the WebSocket's executor; the waiting coroutine may be elsewhere.
class CloseOutcome {
 public:
  ~CloseOutcome() {
    if (waiter_) waiter_->discard();
  }
  void settle(boost::system::error_code ec) {
    platform::Waiter* waiter = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (settled_) return;
      settled_ = true;
      error_ = ec;
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter->wake();
  }
  void wait(platform::Waiter* waiter) {
    {
      std::lock_guard lock(mutex_);
      if (!settled_) {
        waiter_ = waiter;
        return;
      }
    }
    waiter->wake();
  }
  boost::system::error_code error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  bool settled_ = false;
  boost::system::error_code error_;
  platform::Waiter* waiter_ = nullptr;
};

// A Close frame without a body from a client: two header bytes and the masking key.
constexpr std::size_t kCloseFrameBytes = 6;

}  // namespace

// Beast's close writes our Close frame and then waits for the server's and ends the
// connection, within close_limit. Only the write is awaited here; the rest goes on after
// close() has returned, holding the connection, and a server that never answers only has the
// socket closed when the limit passes.
asio::awaitable<void> WebSocketTransport::close() {
  const std::shared_ptr<Connection> c = connection_;
  // The server's Close was answered already, the connection failed or ended, or we closed.
  if (c->closed || !c->ws.is_open()) fail_channel(make_error_code(websocket::error::closed).message());
  c->closed = true;
  auto outcome = std::make_shared<CloseOutcome>();
  c->bytes->watch_writes(kCloseFrameBytes, [outcome] { outcome->settle({}); });
  c->ws.set_option(websocket::stream_base::timeout{c->close_limit, websocket::stream_base::none(), false});
  c->ws.async_close(websocket::close_reason(), [c, outcome](boost::system::error_code ec) {
    outcome->settle(ec);
  });
  co_await platform::park([&](platform::Waiter* waiter) { outcome->wait(waiter); });
  if (const auto ec = outcome->error()) fail_channel(ec.message());
}

}  // namespace networking
