// Reading varint-length-prefixed frames from a stream: the framing identify, gossipsub and
// Kademlia messages travel in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "networking/libp2p/stream.hpp"

namespace networking::libp2p {

enum class FrameErrc {
  too_large = 1,  // the length prefix names more than the reader's cap
  bad_length,     // the length prefix is not a minimal varint of at most 9 bytes
  truncated,      // the stream ended inside a frame
};

const boost::system::error_category& frame_category() noexcept;
inline boost::system::error_code make_error_code(FrameErrc e) noexcept {
  return {static_cast<int>(e), frame_category()};
}

// Owns the bytes read ahead of the frame handed out. One reader per stream; the cap is checked
// on the prefix, before a byte of the body is held.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame) : max_frame_(max_frame) {}

  // The next frame, valid until the next call. Nothing (and no error) when the stream ended
  // cleanly between two frames; nothing and the error otherwise.
  boost::asio::awaitable<std::optional<std::span<const std::uint8_t>>> next(
      Stream& stream, boost::system::error_code& error);

  std::size_t max_frame() const noexcept { return max_frame_; }

 private:
  std::size_t max_frame_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
};

// What the bytes at the front of a stream hold: a whole frame (its prefix and body lengths),
// not enough yet, or a prefix the reader refuses. The cap is checked on the prefix alone.
struct FramePeek {
  enum class Status : std::uint8_t { frame, incomplete, too_large, bad_length };
  Status status = Status::incomplete;
  std::size_t prefix_length = 0;
  std::size_t body_length = 0;
};
FramePeek peek_frame(std::span<const std::uint8_t> bytes, std::size_t max_frame) noexcept;

// Appends the varint length of `body` and `body` to `out`.
void append_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body);

}  // namespace networking::libp2p

template <>
struct boost::system::is_error_code_enum<networking::libp2p::FrameErrc> : std::true_type {};
