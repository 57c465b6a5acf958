/*
 * Runs the encrypted framing over one TCP socket and the key exchange that comes before it. To
 * send, call start_frame, append the plaintext, then call send_frame(), which adds tag room, seals
 * under the current counter and writes the frame. To receive, read into the splitter until it
 * yields a frame, then open that frame in place. One nonce counter is used for both sealing and
 * opening and advances once per frame that succeeds. exchange_secure_keys swaps 32 random bytes
 * each way, and derive_secure_keys turns the shared key and both randoms into one key per
 * direction.
 */
#include "networking/transport/secure_stream.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "networking/transport/no_throw.hpp"
#include "platform/digest.hpp"
#include "platform/uuid.hpp"

namespace networking {

namespace asio = boost::asio;

namespace {

std::string too_long_text(std::uint64_t length) {
  return fmt::format("frame body of {} bytes exceeds the limit of {} bytes", length,
                     kMaxSecureFrameBody);
}

// Derived key bytes, wiped once they are in a key.
struct KeyBytes {
  std::array<std::uint8_t, kSecureKeyLength> bytes{};
  ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::shared_ptr<const SecureKey> derive(const SecureKey& key, platform::ByteView salt,
                                        std::string_view label) {
  KeyBytes out;
  // Fills exactly 32 bytes from the key, the salt and the label, so from_bytes below cannot return
  // nothing and the dereference holds.
  platform::hkdf_sha256(key.bytes(), salt, platform::byte_view(label), out.bytes);
  return std::make_shared<const SecureKey>(*SecureKey::from_bytes(out.bytes));
}

}  // namespace

SecureFramedStream::SecureFramedStream(asio::ip::tcp::socket socket, SecureKeys keys)
    : socket_(std::move(socket)), cipher_(std::move(keys)) {}

void SecureFramedStream::fail_stream(TransportErrorKind kind, std::string text) {
  // Recorded before throwing so that every later receive_frame refuses at once instead of reading
  // from a stream position the peer no longer matches.
  broken_ = text;
  throw TransportError(kind, std::move(text));
}

std::vector<std::uint8_t>& SecureFramedStream::start_frame(std::size_t plaintext_size) {
  send_buffer_.clear();
  // Reserving the whole frame up front means appending the plaintext and the tag room never
  // reallocates; seal_frame fills in the 4 header bytes.
  send_buffer_.reserve(kSecureFrameHeaderLength + plaintext_size + kSecureTagLength);
  send_buffer_.resize(kSecureFrameHeaderLength);
  return send_buffer_;
}

asio::awaitable<void> SecureFramedStream::send_frame() {
  send_buffer_.resize(send_buffer_.size() + kSecureTagLength);
  const std::size_t body = send_buffer_.size() - kSecureFrameHeaderLength;
  if (!seal_frame(cipher_, nonce_counter_, send_buffer_)) {
    throw TransportError(TransportErrorKind::channel, "sealing the frame failed");
  }
  // Reached only after a successful seal, so a failed seal leaves the counter unchanged.
  ++nonce_counter_;
  // Refused after sealing: the nonce is spent, and the ends are out of step from here on.
  if (body > kMaxSecureFrameBody) {
    throw TransportError(TransportErrorKind::frame_too_long, too_long_text(body));
  }
  // async_write writes the whole buffer or reports an error; on an error the counter has already
  // moved on.
  auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(send_buffer_), kNoThrow);
  if (ec) throw TransportError(TransportErrorKind::channel, ec.message());
}

asio::awaitable<void> SecureFramedStream::send_frame(platform::ByteView plaintext) {
  auto& frame = start_frame(plaintext.size());
  frame.insert(frame.end(), plaintext.begin(), plaintext.end());
  co_await send_frame();
}

asio::awaitable<std::optional<std::span<std::uint8_t>>> SecureFramedStream::receive_frame() {
  if (broken_) {
    throw TransportError(TransportErrorKind::channel,
                         "the stream is out of step after an earlier failure: " + *broken_);
  }
  std::span<std::uint8_t> body;
  for (;;) {
    // next() is called first, so frames already buffered by an earlier read come out without any
    // I/O.
    const auto status = splitter_.next(body);
    if (status == SecureFrameSplitter::Status::frame) break;
    if (status == SecureFrameSplitter::Status::too_long) {
      fail_stream(TransportErrorKind::frame_too_long, too_long_text(splitter_.announced()));
    }
    const auto room = splitter_.prepare();
    auto [ec, got] =
        co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), kNoThrow);
    splitter_.commit(got);
    if (!ec) continue;
    if (ec == asio::error::eof) {
      // End of stream with nothing buffered is a clean close between frames; with part of a frame
      // buffered, the stream is marked broken.
      if (!splitter_.inside_frame()) co_return std::nullopt;
      fail_stream(TransportErrorKind::channel, "the stream ended inside a frame");
    }
    fail_stream(TransportErrorKind::channel, ec.message());
  }
  // Short and unauthenticated bodies throw without marking the stream broken and without advancing
  // the counter; the frame's bytes are already used up in the splitter.
  if (body.size() < kSecureTagLength) {
    throw TransportError(TransportErrorKind::decode,
                         fmt::format("frame body of {} bytes is shorter than its tag", body.size()));
  }
  auto text = body.first(body.size() - kSecureTagLength);
  if (!cipher_.open(nonce_counter_, text, body.last<kSecureTagLength>())) {
    throw TransportError(TransportErrorKind::decode, "the frame does not authenticate");
  }
  ++nonce_counter_;
  // The span points into the splitter's buffer and stays valid only until the next receive_frame.
  co_return text;
}

std::optional<std::vector<std::uint8_t>> SecureFramedStream::encrypt(platform::ByteView plaintext) {
  // Works on a copy so the caller's bytes stay untouched; the 16 extra bytes hold the tag.
  std::vector<std::uint8_t> body(plaintext.begin(), plaintext.end());
  body.resize(plaintext.size() + kSecureTagLength);
  if (!cipher_.seal(nonce_counter_, std::span(body).first(plaintext.size()),
                    std::span(body).last<kSecureTagLength>())) {
    return std::nullopt;
  }
  ++nonce_counter_;
  return body;
}

std::optional<std::vector<std::uint8_t>> SecureFramedStream::decrypt(platform::ByteView body) {
  if (body.size() < kSecureTagLength) return std::nullopt;
  std::vector<std::uint8_t> text(body.begin(), body.end() - kSecureTagLength);
  if (!cipher_.open(nonce_counter_, text, body.last<kSecureTagLength>())) return std::nullopt;
  ++nonce_counter_;
  return text;
}

SecureKeys derive_secure_keys(const SecureKey& key,
                              std::span<const std::uint8_t, kSecureRandomLength> initiator_random,
                              std::span<const std::uint8_t, kSecureRandomLength> responder_random,
                              SecureRole role) {
  // The salt is the initiator's random followed by the responder's, so both ends build the same
  // salt whatever their role.
  std::array<std::uint8_t, 2 * kSecureRandomLength> salt;
  std::memcpy(salt.data(), initiator_random.data(), kSecureRandomLength);
  std::memcpy(salt.data() + kSecureRandomLength, responder_random.data(), kSecureRandomLength);
  auto outgoing = derive(key, salt, kInitiatorToResponderLabel);
  auto incoming = derive(key, salt, kResponderToInitiatorLabel);
  // The initiator seals with the initiator-to-responder key and opens with the other; the
  // responder swaps them, so each end's sealing key is the peer's opening key.
  if (role == SecureRole::responder) std::swap(outgoing, incoming);
  return {std::move(outgoing), std::move(incoming)};
}

asio::awaitable<SecureKeys> exchange_secure_keys(boost::beast::tcp_stream& stream,
                                                 const SecureKey& key, SecureRole role,
                                                 std::chrono::milliseconds limit) {
  std::array<std::uint8_t, kSecureRandomLength> ours;
  std::array<std::uint8_t, kSecureRandomLength> theirs;
  platform::fill_os_random(ours);
  // One timer covers both the write and the read; expires_never below stops it from cutting off
  // later I/O on the stream.
  stream.expires_after(limit);
  // Both ends write before they read, so neither waits for the other to go first.
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(ours), kNoThrow);
  if (write_ec) throw TransportError(TransportErrorKind::channel, write_ec.message());
  auto [read_ec, got] = co_await asio::async_read(stream, asio::buffer(theirs), kNoThrow);
  if (read_ec) {
    throw TransportError(TransportErrorKind::channel,
                         read_ec == asio::error::eof
                             ? "the peer closed the connection during the key exchange"
                             : read_ec.message());
  }
  stream.expires_never();
  co_return role == SecureRole::initiator ? derive_secure_keys(key, ours, theirs, role)
                                          : derive_secure_keys(key, theirs, ours, role);
}

}  // namespace networking
