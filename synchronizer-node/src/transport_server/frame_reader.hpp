// The frames a client sends on its WebSocket, taken apart as the bytes arrive.
//
// The connection reads whatever the socket holds in one go and hands it here; the reader gives
// back every whole message and control frame in it, in order, so that one wake-up of the
// connection serves all of them. It checks what a server must check (RFC 6455 section 5):
// client frames are masked, reserved bits are clear (no extension is offered), control frames
// are whole and at most 125 bytes, continuations belong to a message, text is UTF-8, a close
// frame's code is one a peer may send. A failure carries the error the connection reports and
// the close code it sends before it hangs up. No I/O and no clock: the session does both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/system/error_code.hpp>

namespace synchronizer_node::transport_server {

// The largest message a client may send (16 MiB, as Beast's default read limit).
inline constexpr std::size_t kMaxClientMessage = std::size_t{16} << 20;

// One whole message or control frame.
struct ClientFrame {
  enum class Kind { text, binary, ping, pong, close };
  Kind kind = Kind::text;
  // The message (text, binary), the control frame's payload (ping, pong) or the close reason.
  std::string_view payload;
  // Close only: the code the client gave, 0 when it gave none.
  std::uint16_t close_code = 0;
};

// The client broke the protocol: report `error`, send a Close with `close_code`, hang up.
struct FrameFailure {
  boost::system::error_code error;
  std::uint16_t close_code = 0;
};

// Nothing whole yet: more bytes are needed.
struct NeedMore {};

using FrameEvent = std::variant<NeedMore, ClientFrame, FrameFailure>;

// Owned by one connection and used on its strand only. Holds only the bytes of a frame or
// message not yet whole; once everything given out is consumed it holds no memory at all, so
// an idle connection costs nothing here.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message = kMaxClientMessage) : max_message_(max_message) {}

  // Bytes as received, behind any held back.
  void append(std::string_view bytes);
  // The next whole message or control frame, a failure (after which the reader is spent), or
  // NeedMore once what was appended is used up. A payload stays valid until the next call of
  // any member.
  FrameEvent next();

  // Bytes held: a frame or message begun and not yet whole.
  std::size_t held() const noexcept { return in_.size() - consumed_ + message_.size(); }

 private:
  FrameEvent fail(boost::system::error_code error, std::uint16_t close_code);
  void release_consumed();

  const std::size_t max_message_;
  std::string in_;             // received bytes; those before consumed_ have been given out
  std::size_t consumed_ = 0;
  std::string message_;        // the fragments of a fragmented message so far
  bool in_message_ = false;    // a data frame without FIN came, continuations follow
  bool message_is_text_ = false;
  bool failed_ = false;
};

}  // namespace synchronizer_node::transport_server
