// Encrypted TCP between validators: a key holder that listens, accepts and connects, and the
// framed connections it makes, each frame sealed with AES-256-GCM (transport/secure_frames.hpp).
//
// A connection made by connect() or accept() starts with a key exchange: each end sends 32
// random bytes, and both derive one key per direction from the holder's key and the two
// randoms (transport/secure_stream.hpp), so no two connections, and no two directions, ever
// seal under the same key and nonce. A connection built directly from a socket and the key
// uses that key both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "networking/transport/secure_frames.hpp"
#include "networking/transport/secure_stream.hpp"
#include "networking/transport_hierarchy.hpp"
#include "platform/async_rwlock.hpp"

namespace networking {

// How long connect() and accept() wait for the peer's half of the key exchange (and connect()
// for the TCP connection itself).
inline constexpr std::chrono::seconds kSecureHandshakeLimit{10};

// One framed connection with its seal and open operations. Used by one task at a time;
// operations throw TransportError.
class SecureConnection {
 public:
  // The stream with `key` both ways and the counter at 0; no I/O.
  SecureConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const SecureKey> key);
  // The stream with the keys of a key exchange.
  SecureConnection(boost::asio::ip::tcp::socket socket, SecureKeys keys);

  // The body (ciphertext and tag) of `plaintext` under the current counter's nonce; the
  // counter advances. Throws when sealing fails, with the counter unchanged.
  std::vector<std::uint8_t> encrypt(platform::ByteView plaintext);
  // The plaintext of `body`; the counter advances. A body shorter than the tag, or one that
  // does not authenticate under the current nonce, throws with the counter unchanged.
  std::vector<std::uint8_t> decrypt(platform::ByteView body);

  // Seals `plaintext` into one frame and writes it.
  boost::asio::awaitable<void> send(platform::ByteView plaintext);
  // The next frame's plaintext, or nothing when the peer ended the stream between frames.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive();

  std::uint64_t nonce_counter() const noexcept { return framed_.nonce_counter(); }
  SecureFramedStream& framed() noexcept { return framed_; }

 private:
  SecureFramedStream framed_;
};

// A key holder with a listener slot. The key is shared read-only with every connection.
class SecureTransport {
 public:
  // Throws platform::Error when `key` is not exactly 32 bytes long.
  explicit SecureTransport(platform::ByteView key);

  // Binds a listener on `address` into the slot (replacing one that was there) and returns
  // the bound address. Throws TransportError when the bind fails.
  boost::asio::awaitable<boost::asio::ip::tcp::endpoint> listen(boost::asio::ip::tcp::endpoint address);
  // The next connection to the listener, after the key exchange as responder. Throws
  // TransportError without a listener, on an accept error or a failed exchange.
  boost::asio::awaitable<SecureConnection> accept();
  // A connection to `address`, after the key exchange as initiator.
  boost::asio::awaitable<SecureConnection> connect(boost::asio::ip::tcp::endpoint address);

  const std::shared_ptr<const SecureKey>& key() const noexcept { return key_; }
  bool listening() const;

 private:
  using Listener = platform::AsyncRwLock<std::optional<boost::asio::ip::tcp::acceptor>>;

  std::shared_ptr<Listener> listener_;
  std::shared_ptr<const SecureKey> key_;
};

// Resolves `host`, connects to the first address that answers on `port` and runs the key
// exchange as the initiator, all within `limit`. Throws TransportError.
boost::asio::awaitable<SecureConnection> connect_secure(std::string host, std::string port,
                                                        const SecureKey& key,
                                                        std::chrono::milliseconds limit);

}  // namespace networking
