// Connection's upgrade: multistream-select and Noise on the raw stream, then the muxer's
// negotiation inside the first Noise frames, all under one time limit.
#include "networking/libp2p/connection.hpp"

#include <cstring>

namespace networking::libp2p {

namespace asio = boost::asio;
using boost::system::error_code;

// Arms the upgrade limit. The callback holds only a weak pointer, so a pending wait does not keep
// the connection alive. A wait cancelled by upgrade() arrives with an error and does nothing.
void Connection::start_deadline() {
  deadline_.expires_after(config_.upgrade_timeout);
  deadline_.async_wait([weak = weak_from_this()](const error_code& error) {
    if (error) return;
    // The stream is closed only while info_ is still empty, that is before the Noise handshake has
    // completed. Closing it makes the pending read or write fail, and timed_out_ lets upgrade()
    // report the limit rather than that failure.
    if (const auto self = weak.lock(); self && !self->info_) {
      self->timed_out_ = true;
      self->stream_->close();
    }
  });
}

std::span<std::uint8_t> Connection::unread() noexcept {
  return {read_buffer_.get() + read_start_, read_end_ - read_start_};
}

// Reads once more into the space after read_end_. When everything held has been taken, both
// offsets go back to 0. Otherwise the held bytes move to the front only when less room than one
// length-prefixed maximum Noise frame remains, so a frame that has begun can always be completed
// in the buffer.
asio::awaitable<bool> Connection::read_more(error_code& error) {
  if (read_start_ == read_end_) {
    read_start_ = read_end_ = 0;
  } else if (kReadBufferSize - read_end_ < noise::kLengthPrefix + noise::kMaxMessage) {
    // Not room for a whole frame after what is held: move it to the front.
    std::memmove(read_buffer_.get(), read_buffer_.get() + read_start_, read_end_ - read_start_);
    read_end_ -= read_start_;
    read_start_ = 0;
  }
  const std::size_t n = co_await stream_->read_some(
      std::span(read_buffer_.get() + read_end_, kReadBufferSize - read_end_), error);
  if (error) co_return false;
  // Only read_end_ grows here; callers parse from unread() and advance read_start_ by what they
  // consume.
  read_end_ += n;
  co_return true;
}

// Writes the bytes as they are, unencrypted, on the byte stream. A failure is written into `why`.
asio::awaitable<bool> Connection::send_raw(std::span<const std::uint8_t> bytes, std::string& why) {
  const asio::const_buffer buffer(bytes.data(), bytes.size());
  error_code error;
  co_await stream_->write(std::span(&buffer, 1), error);
  if (error) why = "write: " + error.message();
  co_return !error;
}

asio::awaitable<std::string> Connection::upgrade(std::optional<PeerId> expected_peer) {
  std::string why;
  if (outbound_) {
    why = co_await upgrade_as_dialer(std::move(expected_peer));
  } else {
    why = co_await upgrade_as_listener();
  }
  // The timer is cancelled before timed_out_ is checked. An expiry that already fired wins over
  // the read or write error it caused. On any failure info_ is cleared, so info() describes only
  // an upgraded connection.
  deadline_.cancel();
  if (timed_out_) {
    why = "upgrade did not finish within " + std::to_string(config_.upgrade_timeout.count()) + " ms";
  }
  if (!why.empty()) {
    info_.reset();
    stream_->close();
  }
  co_return why;
}

asio::awaitable<std::string> Connection::upgrade_as_dialer(std::optional<PeerId> expected_peer) {
  // Header, "/noise" and Noise message 1 in one write.
  std::vector<std::uint8_t> out;
  // The dialer does not wait for answers: the multistream header, the /noise proposal and Noise
  // message 1 all go out in this single write.
  multistream::Dialer security({std::string(noise::kProtocolId)});
  security.start(out);
  noise::Handshake handshake(true, identity_, expected_peer);
  handshake.start(out);
  std::string why;
  const bool ok = co_await send_raw(out, why);
  if (!ok) co_return why;
  out.clear();

  error_code error;
  for (;;) {
    std::size_t consumed = 0;
    std::vector<std::uint8_t> ignored;
    // The dialer has nothing to answer, so its output is dropped. Advancing read_start_ by
    // `consumed` leaves any following bytes, such as the start of message 2, for the handshake
    // loop.
    const auto outcome = security.receive(unread(), consumed, ignored);
    read_start_ += consumed;
    if (outcome == multistream::Outcome::agreed) break;
    if (outcome != multistream::Outcome::pending) co_return "security negotiation: " + security.error();
    const bool ok = co_await read_more(error);
    if (!ok) co_return "read: " + error.message();
  }
  for (;;) {
    std::size_t consumed = 0;
    // When the handshake completes, `out` holds message 3, which is sent below together with the
    // Yamux proposal.
    const auto status = handshake.receive(unread(), consumed, out);
    read_start_ += consumed;
    if (status == noise::Handshake::Status::complete) break;
    if (status == noise::Handshake::Status::failed) co_return "noise: " + handshake.error();
    const bool ok = co_await read_more(error);
    if (!ok) co_return "read: " + error.message();
  }
  transport_ = handshake.transport();
  // Setting info_ here takes away the deadline's power to close the stream.
  info_.emplace(ConnectionInfo{id_, handshake.remote_peer(), local_address_, remote_address_, true});

  // Message 3 and, already encrypted, the Yamux proposal: one write.
  std::vector<std::uint8_t> proposal;
  // The proposal is kept so the listener's answer can be checked after upgrade() returns.
  muxer_answer_ = std::make_unique<multistream::Dialer>(
      std::vector<std::string>{std::string(yamux::kProtocolId)});
  muxer_answer_->start(proposal);
  sending_.append(proposal);
  // Encrypts the queued proposal in place with the send cipher. This fails once the nonce is
  // exhausted.
  if (!sending_.seal(transport_.send)) co_return "noise: nonce exhausted";
  // Message 3, which is handshake output, comes first and the sealed frame follows, both in one
  // gathered write.
  const asio::const_buffer buffers[] = {asio::buffer(out), asio::buffer(sending_.bytes().data(), sending_.bytes().size())};
  co_await stream_->write(buffers, error);
  sending_.clear();
  if (error) co_return "write: " + error.message();
  co_return std::string();
}

asio::awaitable<std::string> Connection::upgrade_as_listener() {
  std::vector<std::uint8_t> out;
  std::string why;
  error_code error;
  multistream::Listener security([](std::string_view p) { return p == noise::kProtocolId; });
  for (;;) {
    std::size_t consumed = 0;
    const auto outcome = security.receive(unread(), consumed, out);
    read_start_ += consumed;
    // On agreement `out` still holds our answer. It is not sent here; it goes out in the same
    // write as message 2 below.
    if (outcome == multistream::Outcome::agreed) break;
    if (outcome == multistream::Outcome::failed) co_return "security negotiation: " + security.error();
    if (!out.empty()) {
      const bool ok = co_await send_raw(out, why);
      if (!ok) co_return why;
      out.clear();
    }
    const bool ok = co_await read_more(error);
    if (!ok) co_return "read: " + error.message();
  }
  // The answer goes out with message 2, which a lazy dialer's message 1 lets us write at once.
  noise::Handshake handshake(false, identity_);
  for (;;) {
    std::size_t consumed = 0;
    // Any output is sent before completion is checked, so the final handshake message also goes
    // out.
    const auto status = handshake.receive(unread(), consumed, out);
    read_start_ += consumed;
    if (status == noise::Handshake::Status::failed) co_return "noise: " + handshake.error();
    if (!out.empty()) {
      const bool ok = co_await send_raw(out, why);
      if (!ok) co_return why;
      out.clear();
    }
    if (status == noise::Handshake::Status::complete) break;
    const bool ok = co_await read_more(error);
    if (!ok) co_return "read: " + error.message();
  }
  transport_ = handshake.transport();
  info_.emplace(ConnectionInfo{id_, handshake.remote_peer(), local_address_, remote_address_, false});

  multistream::Listener muxer([](std::string_view p) { return p == yamux::kProtocolId; });
  std::vector<std::uint8_t> plaintext;
  for (;;) {
    for (;;) {
      std::span<std::uint8_t> frame;
      std::size_t size = 0;
      // Opens the frame in place in the read buffer. `size` counts the encrypted bytes the frame
      // took, and `frame` spans its plaintext.
      const auto result = noise::open_frame(unread(), transport_.receive, frame, size);
      if (result == noise::OpenResult::failed) co_return "noise: a frame does not authenticate";
      if (result == noise::OpenResult::incomplete) break;
      read_start_ += size;
      plaintext.insert(plaintext.end(), frame.begin(), frame.end());
    }
    std::size_t consumed = 0;
    std::vector<std::uint8_t> answer;
    // Plaintext is gathered across frames because a multistream message may be split between them.
    // Only the consumed part is erased.
    const auto outcome = muxer.receive(plaintext, consumed, answer);
    plaintext.erase(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (outcome == multistream::Outcome::failed) co_return "muxer negotiation: " + muxer.error();
    if (!answer.empty()) {
      sending_.append(answer);
      if (!sending_.seal(transport_.send)) co_return "noise: nonce exhausted";
      const bool sent = co_await send_raw(sending_.bytes(), why);
      sending_.clear();
      if (!sent) co_return why;
    }
    if (outcome == multistream::Outcome::agreed) break;
    const bool ok = co_await read_more(error);
    if (!ok) co_return "read: " + error.message();
  }
  // Plaintext after the agreement holds Yamux frames the dialer sent without waiting. It is kept
  // for the session, while unopened bytes stay in the read buffer.
  early_plaintext_ = std::move(plaintext);
  co_return std::string();
}

}  // namespace networking::libp2p
