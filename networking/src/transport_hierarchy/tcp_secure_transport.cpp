#include "networking/transport_hierarchy/tcp_secure_transport.hpp"

#include <utility>

#include <fmt/format.h>

namespace networking {

namespace asio = boost::asio;

namespace {

std::shared_ptr<const SecureKey> checked_key(platform::ByteView key) {
  auto checked = SecureKey::from_bytes(key);
  if (!checked) {
    throw platform::Error(
        fmt::format("the key is {} bytes long, not {}", key.size(), kSecureKeyLength));
  }
  return std::make_shared<const SecureKey>(std::move(*checked));
}

}  // namespace

TcpSecureTransport::TcpSecureTransport(asio::ip::tcp::socket socket, platform::ByteView key)
    : connection_(std::move(socket), checked_key(key)) {}

TcpSecureTransport::TcpSecureTransport(SecureConnection connection)
    : connection_(std::move(connection)) {}

asio::awaitable<std::unique_ptr<TcpSecureTransport>> TcpSecureTransport::connect(
    std::string host, std::string port, const SecureKey& key, std::chrono::milliseconds limit) {
  auto connection = co_await connect_secure(std::move(host), std::move(port), key, limit);
  co_return std::make_unique<TcpSecureTransport>(std::move(connection));
}

asio::awaitable<void> TcpSecureTransport::send(const TransportMessage& message) {
  auto& framed = connection_.framed();
  message.encode_into(framed.start_frame(message.encoded_size()));
  co_await framed.send_frame();
}

asio::awaitable<std::optional<TransportMessage>> TcpSecureTransport::receive() {
  auto text = co_await connection_.framed().receive_frame();
  if (!text) co_return std::nullopt;
  auto message = TransportMessage::decode(*text);
  if (!message) throw TransportError(TransportErrorKind::decode, message.error().message);
  co_return std::move(*message);
}

asio::awaitable<void> TcpSecureTransport::close() { co_return; }

}  // namespace networking
