// The transport of tcp:// endpoints: one TransportMessage per sealed frame on a TCP stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "networking/transport.hpp"
#include "networking/transport_hierarchy.hpp"

namespace networking {

// A Transport over encrypted TCP framing. The frame's plaintext is the message's binary form,
// encoded after the header room and sealed in place in one buffer, then written in one write;
// received frames are opened in place. One operation at a time.
class TcpSecureTransport final : public Transport {
 public:
  // The stream with `key` both ways and the counter at 0; no I/O. Throws platform::Error when
  // the key is not exactly 32 bytes long.
  TcpSecureTransport(boost::asio::ip::tcp::socket socket, platform::ByteView key);
  // A connection made by SecureTransport (connect or accept), with its exchanged keys.
  explicit TcpSecureTransport(SecureConnection connection);

  // Connects to `host`:`port` and runs the key exchange as the initiator, within `limit`.
  static boost::asio::awaitable<std::unique_ptr<TcpSecureTransport>> connect(
      std::string host, std::string port, const SecureKey& key, std::chrono::milliseconds limit);

  boost::asio::awaitable<void> send(const TransportMessage& message) override;
  boost::asio::awaitable<std::optional<TransportMessage>> receive() override;
  // Does nothing: the stream stays usable and ends when the transport is dropped.
  boost::asio::awaitable<void> close() override;

  std::uint64_t nonce_counter() const noexcept { return connection_.nonce_counter(); }

 private:
  SecureConnection connection_;
};

}  // namespace networking
