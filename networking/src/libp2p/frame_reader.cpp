/*
 * Reads varint-length-prefixed frames from a Stream into one growing buffer and hands out each
 * body as a span into it. peek_frame judges the front bytes, and FrameReader::next reads more
 * until a whole frame is there. append_frame writes the same framing. Errors use their own
 * category, so FrameErrc values compare as error codes. A span handed out is valid only until the
 * next call, which may move or resize the buffer.
 */
#include "networking/libp2p/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "networking/libp2p/varint.hpp"

namespace networking::libp2p {

namespace {

class FrameCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "libp2p frame"; }
  std::string message(int value) const override {
    switch (static_cast<FrameErrc>(value)) {
      case FrameErrc::too_large: return "frame larger than allowed";
      case FrameErrc::bad_length: return "frame length is not a valid varint";
      case FrameErrc::truncated: return "stream ended inside a frame";
    }
    return "unknown frame error";
  }
};

// What a read asks the stream for at least, so small frames do not cost a read each.
constexpr std::size_t kMinRead = 4096;

}  // namespace

const boost::system::error_category& frame_category() noexcept {
  // The function-local static gives one category object for every code, which is what category
  // comparison relies on.
  static const FrameCategory category;
  return category;
}

boost::asio::awaitable<std::optional<std::span<const std::uint8_t>>> FrameReader::next(
    Stream& stream, boost::system::error_code& error) {
  error = {};
  for (;;) {
    const std::span<const std::uint8_t> unread(buffer_.data() + begin_, end_ - begin_);
    const FramePeek peek = peek_frame(unread, max_frame_);
    if (peek.status == FramePeek::Status::bad_length) {
      error = FrameErrc::bad_length;
      co_return std::nullopt;
    }
    if (peek.status == FramePeek::Status::too_large) {
      error = FrameErrc::too_large;
      co_return std::nullopt;
    }
    if (peek.status == FramePeek::Status::frame) {
      // begin_ skips past the frame, but its body stays in place until the next call compacts the
      // buffer.
      begin_ += peek.prefix_length + peek.body_length;
      co_return unread.subspan(peek.prefix_length, peek.body_length);
    }
    // Until the prefix is complete, as much as a prefix can be.
    const std::size_t needed = peek.prefix_length == 0 ? kMaxVarintBytes : peek.prefix_length + peek.body_length;
    // Make room for the whole frame after the unread bytes.
    if (begin_ > 0) {
      // Moves the unread bytes to the front, so the frame that has begun can grow at the end.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Asks for the whole frame and at least kMinRead more than is held. For example, with end_ 10,
    // a 20000-byte frame gives 20000 and a tiny one gives 4106. The clamp bounds the buffer, and
    // because the prefix was checked against max_frame_, `needed` always fits under it.
    const std::size_t want = std::max(needed, end_ + kMinRead);
    if (buffer_.size() < want) buffer_.resize(std::min(want, max_frame_ + kMaxVarintBytes + kMinRead));
    const std::size_t n =
        co_await stream.read_some(std::span(buffer_.data() + end_, buffer_.size() - end_), error);
    if (error) co_return std::nullopt;
    // A read of 0 means the stream ended. This is clean only when no partial frame is held.
    if (n == 0) {
      if (end_ != begin_) error = FrameErrc::truncated;
      co_return std::nullopt;
    }
    end_ += n;
  }
}

FramePeek peek_frame(std::span<const std::uint8_t> bytes, std::size_t max_frame) noexcept {
  const VarintRead prefix = read_varint(bytes);
  if (prefix.status == VarintStatus::invalid) return {FramePeek::Status::bad_length, 0, 0};
  if (prefix.status == VarintStatus::incomplete) return {FramePeek::Status::incomplete, 0, 0};
  // An oversize length is refused from the prefix alone, before any body byte is read.
  if (prefix.value > max_frame) return {FramePeek::Status::too_large, prefix.length, 0};
  const auto body = static_cast<std::size_t>(prefix.value);
  const auto status = bytes.size() - prefix.length >= body ? FramePeek::Status::frame : FramePeek::Status::incomplete;
  return {status, prefix.length, body};
}

void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body) {
  append_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace networking::libp2p
