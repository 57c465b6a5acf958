// A TCP stream that carries sealed frames (secure_frames.hpp), shared by SecureConnection and
// TcpSecureTransport: the socket, the cipher, the single message counter and the buffers.
// And the exchange of randoms from which both ends of a new connection derive their keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "networking/transport/secure_frames.hpp"
#include "networking/transport_hierarchy.hpp"

namespace networking {

// One framed connection. One operation at a time (the owner takes it exclusively), which
// also serialises the counter; every successful seal and every successful open adds one.
// Operations throw TransportError.
class SecureFramedStream {
 public:
  SecureFramedStream(boost::asio::ip::tcp::socket socket, SecureKeys keys);

  std::uint64_t nonce_counter() const noexcept { return nonce_counter_; }
  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  // The send buffer, emptied, holding the header's room and reserved for a plaintext of
  // `plaintext_size` bytes and the tag. The caller appends the plaintext, then calls
  // send_frame(): nothing is allocated once the buffer has grown to the largest frame.
  std::vector<std::uint8_t>& start_frame(std::size_t plaintext_size);
  // Seals the buffer's plaintext in place (the counter advances), refuses a body over the
  // limit, and writes the frame in one write.
  boost::asio::awaitable<void> send_frame();
  boost::asio::awaitable<void> send_frame(platform::ByteView plaintext);

  // The next frame's plaintext, opened in place and valid until the next operation, or
  // nothing when the stream ended cleanly between frames. A frame that does not open is
  // consumed and fails with the counter unchanged; the next frame is tried with the same
  // nonce. After a length over the limit, a stream cut inside a frame or a read error, every
  // later call fails at once.
  boost::asio::awaitable<std::optional<std::span<std::uint8_t>>> receive_frame();

  // Seals and opens as the frames do, without I/O (the counter advances on success).
  std::optional<std::vector<std::uint8_t>> encrypt(platform::ByteView plaintext);
  std::optional<std::vector<std::uint8_t>> decrypt(platform::ByteView body);

 private:
  [[noreturn]] void fail_stream(TransportErrorKind kind, std::string text);

  boost::asio::ip::tcp::socket socket_;
  SecureFrameCipher cipher_;
  std::uint64_t nonce_counter_ = 0;
  SecureFrameSplitter splitter_;
  std::vector<std::uint8_t> send_buffer_;
  // Why the stream is out of step, once it is.
  std::optional<std::string> broken_;
};

enum class SecureRole { initiator, responder };

// The HKDF info texts of the two directions' keys.
inline constexpr std::string_view kInitiatorToResponderLabel = "secure frames initiator to responder";
inline constexpr std::string_view kResponderToInitiatorLabel = "secure frames responder to initiator";
inline constexpr std::size_t kSecureRandomLength = 32;

// The keys of one end: HKDF-SHA256 with the configured key as input, the initiator's random
// followed by the responder's as salt, and one label per direction. The initiator seals with
// the initiator-to-responder key and opens with the other; the responder the other way round.
SecureKeys derive_secure_keys(const SecureKey& key,
                              std::span<const std::uint8_t, kSecureRandomLength> initiator_random,
                              std::span<const std::uint8_t, kSecureRandomLength> responder_random,
                              SecureRole role);

// Sends 32 fresh random bytes on `stream` and reads the peer's 32, within `limit` (Beast closes
// the socket when it runs out), then derives this end's keys. Throws TransportError.
boost::asio::awaitable<SecureKeys> exchange_secure_keys(boost::beast::tcp_stream& stream,
                                                        const SecureKey& key, SecureRole role,
                                                        std::chrono::milliseconds limit);

}  // namespace networking
