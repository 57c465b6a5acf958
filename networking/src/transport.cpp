/*
 * Opens and accepts encrypted TCP connections. SecureTransport checks the key and shares it, binds
 * an acceptor into a lock-guarded optional slot, and turns accepted or dialed sockets into
 * SecureConnection objects after a timed key exchange. Dialing by endpoint or by host name both go
 * through connect_to, which bounds the TCP connect and the exchange with one deadline.
 * finish_exchange then moves the socket out of the timed stream once both direction keys are
 * derived. SecureConnection hands framing and sealing to SecureFramedStream and turns its empty
 * results into TransportError.
 */
#include "networking/transport.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "platform/log.hpp"
#include "platform/tcp_listener.hpp"

namespace networking {

namespace {

constexpr std::string_view kLogTarget = "networking::transport";

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void fail(std::string text) {
  throw TransportError(TransportErrorKind::channel, std::move(text));
}

// Takes the stream by value so that, after the exchange, release_socket can hand the bare socket
// to the connection while the stream's timer stays behind.
asio::awaitable<SecureConnection> finish_exchange(boost::beast::tcp_stream stream,
                                                  const SecureKey& key, SecureRole role,
                                                  std::chrono::milliseconds limit) {
  auto keys = co_await exchange_secure_keys(stream, key, role, limit);
  co_return SecureConnection(stream.release_socket(), std::move(keys));
}

asio::awaitable<SecureConnection> connect_to(const tcp::resolver::results_type& addresses,
                                             const SecureKey& key,
                                             std::chrono::steady_clock::time_point deadline) {
  boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_at(deadline);
  auto [ec, connected] = co_await stream.async_connect(addresses, kNoThrow);
  if (ec) fail(ec.message());
  // Turning off Nagle is best effort: its error only lands in ec, which is not read again.
  stream.socket().set_option(tcp::no_delay(true), ec);
  // The time left after connecting. duration_cast truncates, so 0.4 ms left becomes 0 ms, and a
  // passed deadline gives a negative value. The max below turns both into 1 ms, so the exchange
  // still gets a positive limit and times out at once if the peer is slow.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  co_return co_await finish_exchange(std::move(stream), key, SecureRole::initiator,
                                     std::max(left, std::chrono::milliseconds(1)));
}

}  // namespace

SecureConnection::SecureConnection(tcp::socket socket, std::shared_ptr<const SecureKey> key)
    : framed_(std::move(socket), SecureKeys::same(std::move(key))) {}

SecureConnection::SecureConnection(tcp::socket socket, SecureKeys keys)
    : framed_(std::move(socket), std::move(keys)) {}

std::vector<std::uint8_t> SecureConnection::encrypt(platform::ByteView plaintext) {
  auto body = framed_.encrypt(plaintext);
  if (!body) fail("sealing the frame failed");
  return std::move(*body);
}

std::vector<std::uint8_t> SecureConnection::decrypt(platform::ByteView body) {
  // Checked here so a short body gets its own message, since framed_.decrypt only returns nothing.
  // Both failures throw the decode kind and leave the counter unchanged.
  if (body.size() < kSecureTagLength) {
    throw TransportError(TransportErrorKind::decode,
                         fmt::format("frame body of {} bytes is shorter than its tag", body.size()));
  }
  auto text = framed_.decrypt(body);
  if (!text) throw TransportError(TransportErrorKind::decode, "the frame does not authenticate");
  return std::move(*text);
}

asio::awaitable<void> SecureConnection::send(platform::ByteView plaintext) {
  co_await framed_.send_frame(plaintext);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> SecureConnection::receive() {
  auto text = co_await framed_.receive_frame();
  if (!text) co_return std::nullopt;
  // The frame text is a view into the splitter's buffer, valid only until the next receive, so it
  // is copied out.
  co_return std::vector<std::uint8_t>(text->begin(), text->end());
}

SecureTransport::SecureTransport(platform::ByteView key)
    : listener_(std::make_shared<Listener>()) {
  auto checked = SecureKey::from_bytes(key);
  if (!checked) {
    throw platform::Error(
        fmt::format("the key is {} bytes long, not {}", key.size(), kSecureKeyLength));
  }
  key_ = std::make_shared<const SecureKey>(std::move(*checked));
}

bool SecureTransport::listening() const {
  auto slot = listener_->try_read();
  return slot && (*slot)->has_value();
}

asio::awaitable<tcp::endpoint> SecureTransport::listen(tcp::endpoint address) {
  boost::system::error_code ec;
  // With port 0 in `address` the system picks the port; local_endpoint reports the port actually
  // bound, and that is what the caller gets back.
  auto acceptor = platform::listen_tcp(co_await asio::this_coro::executor, address, ec);
  if (ec) fail(ec.message());
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) fail(ec.message());
  {
    auto slot = co_await listener_->write();
    slot->emplace(std::move(acceptor));
  }
  LOG_INFO("Secure transport listening on {}", fmt::streamed(bound));
  co_return bound;
}

asio::awaitable<SecureConnection> SecureTransport::accept() {
  tcp::socket socket(co_await asio::this_coro::executor);
  {
    // The write lock is held across the awaited accept, so accepts run one at a time and listen()
    // waits until a pending accept completes.
    auto slot = co_await listener_->write();
    if (!slot->has_value()) fail("the secure transport is not listening");
    auto [ec] = co_await (*slot)->async_accept(socket, kNoThrow);
    if (ec) fail(ec.message());
  }
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  LOG_INFO("Secure transport accepted a connection from {}", fmt::streamed(peer));
  socket.set_option(tcp::no_delay(true), ec);
  co_return co_await finish_exchange(boost::beast::tcp_stream(std::move(socket)), *key_,
                                     SecureRole::responder, kSecureHandshakeLimit);
}

asio::awaitable<SecureConnection> SecureTransport::connect(tcp::endpoint address) {
  // One kSecureHandshakeLimit deadline covers the TCP connect and the exchange together; accept()
  // gives the exchange the full limit on its own.
  const auto deadline = std::chrono::steady_clock::now() + kSecureHandshakeLimit;
  co_return co_await connect_to(
      tcp::resolver::results_type::create(address, address.address().to_string(),
                                          std::to_string(address.port())),
      *key_, deadline);
}

asio::awaitable<SecureConnection> connect_secure(std::string host, std::string port,
                                                 const SecureKey& key,
                                                 std::chrono::milliseconds limit) {
  // The deadline starts before the resolve. The resolve has no timer of its own, but the time it
  // takes comes out of what the connect and the exchange get.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, addresses] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (ec) fail(ec.message());
  co_return co_await connect_to(addresses, key, deadline);
}

}  // namespace networking
