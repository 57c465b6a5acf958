/*
 * Parses client-to-server WebSocket frames from bytes the session appends, checking them against
 * RFC 6455 and the message size limit. next walks the buffer from consumed_ and returns a control
 * frame, a single-frame data message, or a fragmented message once its final fragment is joined in
 * message_. It returns NeedMore when no whole frame is buffered, or a FrameFailure with the error
 * and the Close code to send. Payloads are unmasked in place and returned as views into in_ or
 * message_, valid until the next append or next. After the first failure, next returns NeedMore
 * for good.
 */
#include "synchronizer_node/transport_server/frame_reader.hpp"

#include <cstring>

#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "platform/text.hpp"

namespace synchronizer_node::transport_server {

namespace {

namespace websocket = boost::beast::websocket;

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Opcodes 0x8 to 0xF, the control range, have bit 3 set.
bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }
bool is_reserved(std::uint8_t opcode) {
  // Refuses 0x3 to 0x7 and 0xB to 0xF.
  return (opcode > kBinary && opcode < kClose) || opcode > kPong;
}

// The codes a peer may put in a Close frame (RFC 6455 section 7.4).
bool valid_close_code(std::uint16_t code) {
  // Codes below 1000, 1004 to 1006 and 1014 to 2999 are refused.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

void unmask(char* data, std::size_t size, const std::uint8_t key[4]) {
  // Four bytes at a time with the key as one word, then the rest.
  std::uint32_t word_key;
  // memcpy avoids unaligned access; each word starts at a multiple of 4, so byte i always meets
  // key[i % 4]. With 10 bytes, two words are done whole and bytes 8 and 9 use key[0] and key[1].
  std::memcpy(&word_key, key, 4);
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, data + i, 4);
    word ^= word_key;
    std::memcpy(data + i, &word, 4);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

}  // namespace

void FrameReader::append(std::string_view bytes) {
  // Compacting first is why views handed out earlier are invalid after append.
  release_consumed();
  in_.append(bytes);
}

FrameEvent FrameReader::fail(boost::system::error_code error, std::uint16_t close_code) {
  failed_ = true;
  return FrameFailure{error, close_code};
}

void FrameReader::release_consumed() {
  if (consumed_ == 0) return;
  if (consumed_ == in_.size()) {
    // Swapping with an empty string frees the capacity; erase would keep it.
    std::string().swap(in_);  // nothing held back: give the memory back
  } else {
    in_.erase(0, consumed_);
  }
  consumed_ = 0;
}

FrameEvent FrameReader::next() {
  if (failed_) return NeedMore{};
  // A joined message was handed out as a view of message_, so it is freed only now, when the
  // caller asks for the next event.
  if (!in_message_ && !message_.empty()) std::string().swap(message_);  // given out last time
  for (;;) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in_.data()) + consumed_;
    const std::size_t available = in_.size() - consumed_;
    if (available < 2) break;
    const bool fin = (bytes[0] & 0x80) != 0;
    const bool rsv = (bytes[0] & 0x70) != 0;
    const std::uint8_t opcode = bytes[0] & 0x0F;
    const bool masked = (bytes[1] & 0x80) != 0;
    const std::uint8_t short_length = bytes[1] & 0x7F;
    // For example, a masked frame with length field 126 has a header of 2 + 2 + 4 = 8 bytes, and
    // one with 127 has 2 + 8 + 4 = 14.
    std::size_t header = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (available < header) break;

    if (opcode == kText || opcode == kBinary) {
      // A new text or binary frame may not start while a fragmented message still waits for its
      // final fragment.
      if (in_message_) return fail(websocket::error::bad_data_frame, websocket::close_code::protocol_error);
      if (rsv) return fail(websocket::error::bad_reserved_bits, websocket::close_code::protocol_error);
    } else if (opcode == kContinuation) {
      if (!in_message_) return fail(websocket::error::bad_continuation, websocket::close_code::protocol_error);
      if (rsv) return fail(websocket::error::bad_reserved_bits, websocket::close_code::protocol_error);
    } else {
      // Control frames must be unfragmented, with payloads of at most 125 bytes.
      if (is_reserved(opcode)) return fail(websocket::error::bad_opcode, websocket::close_code::protocol_error);
      if (!fin) return fail(websocket::error::bad_control_fragment, websocket::close_code::protocol_error);
      if (short_length > 125) return fail(websocket::error::bad_control_size, websocket::close_code::protocol_error);
      if (rsv) return fail(websocket::error::bad_reserved_bits, websocket::close_code::protocol_error);
    }
    // Every frame from a client must be masked.
    if (!masked) return fail(websocket::error::bad_unmasked_frame, websocket::close_code::protocol_error);

    std::uint64_t length = short_length;
    if (short_length == 126) {
      length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
      // Extended lengths must use the shortest form: field 126 with a value under 126, or 127 with
      // one under 65536, is refused.
      if (length < 126) return fail(websocket::error::bad_size, websocket::close_code::protocol_error);
    } else if (short_length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[2 + i];
      if (length < 65536) return fail(websocket::error::bad_size, websocket::close_code::protocol_error);
    }
    if (!is_control(opcode)) {
      // The limit is for the whole message, so it counts the fragments before this one; it is
      // checked on the header, before the payload has to be held.
      const std::uint64_t before = opcode == kContinuation ? message_.size() : 0;
      // Written as before > max_message_ - length so the sum cannot overflow; with a limit of 1000
      // and 500 bytes joined, a 600-byte fragment fails since 500 > 400.
      if (length > max_message_ || before > max_message_ - length) {
        return fail(websocket::error::message_too_big, websocket::close_code::too_big);
      }
    }
    // A frame whose payload has not fully arrived waits for more bytes with consumed_ unchanged.
    if (available - header < length) break;

    // The masking key is the last four bytes of the header.
    const std::uint8_t* key = bytes + header - 4;
    char* payload = in_.data() + consumed_ + header;
    const auto size = static_cast<std::size_t>(length);
    unmask(payload, size, key);
    // consumed_ moves past the frame before it is returned, so the next call starts at the
    // following frame.
    consumed_ += header + size;
    const std::string_view data(payload, size);

    if (is_control(opcode)) {
      if (opcode == kPing) return ClientFrame{ClientFrame::Kind::ping, data};
      if (opcode == kPong) return ClientFrame{ClientFrame::Kind::pong, data};
      // An empty Close reports code 0, which the dispatcher treats as no code.
      if (size == 0) return ClientFrame{ClientFrame::Kind::close, {}, 0};
      if (size == 1) return fail(websocket::error::bad_close_size, websocket::close_code::protocol_error);
      // The code is big-endian: bytes 0x03 0xE8 give 1000.
      const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(data[0]) << 8) |
                                                   static_cast<std::uint8_t>(data[1]));
      if (!valid_close_code(code)) return fail(websocket::error::bad_close_code, websocket::close_code::protocol_error);
      const std::string_view reason = data.substr(2);
      if (!platform::is_valid_utf8(reason)) {
        return fail(websocket::error::bad_close_payload, websocket::close_code::protocol_error);
      }
      return ClientFrame{ClientFrame::Kind::close, reason, code};
    }

    // Continuations keep the kind of the frame that began their message.
    if (opcode != kContinuation) message_is_text_ = opcode == kText;
    const auto kind = message_is_text_ ? ClientFrame::Kind::text : ClientFrame::Kind::binary;
    // A single-frame message is returned straight from in_, with no copy into message_.
    if (fin && !in_message_) {
      if (message_is_text_ && !platform::is_valid_utf8(data)) {
        return fail(websocket::error::bad_frame_payload, websocket::close_code::bad_payload);
      }
      return ClientFrame{kind, data};
    }
    message_.append(data);
    in_message_ = !fin;
    if (fin) {
      // UTF-8 is checked on the whole joined message, since a character may straddle fragments.
      if (message_is_text_ && !platform::is_valid_utf8(message_)) {
        return fail(websocket::error::bad_frame_payload, websocket::close_code::bad_payload);
      }
      return ClientFrame{kind, message_};
    }
  }
  // Compacts only when returning NeedMore; after a returned frame its bytes stay where the view
  // points.
  release_consumed();
  return NeedMore{};
}

}  // namespace synchronizer_node::transport_server
