/*
 * Tests FrameReader, which takes client WebSocket bytes through append and yields events from
 * next: a ClientFrame, NeedMore when no whole frame is ready, or a FrameFailure carrying an error
 * and a close code. Helper functions build client frames from an opcode and a payload, and drain
 * pulls events until NeedMore or a failure so that each test can compare the frames it saw. The
 * tests feed the same byte stream in pieces of different sizes and check how many bytes the reader
 * holds. They also check how close payloads decode, which Beast error and close code each protocol
 * violation maps to, and how the per-message size limit is enforced.
 */
#include "synchronizer_node/transport_server/frame_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace synchronizer_node::transport_server {
namespace {

namespace websocket = boost::beast::websocket;
using Kind = ClientFrame::Kind;

// Masking key written after every masked header; frame XORs payload byte i with kKey[i % 4], and
// every frame these tests build uses the same key.
constexpr std::uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};

// A frame's header for a payload of `size` bytes: masked with kKey unless told otherwise.
std::string frame_head(std::uint8_t opcode, std::uint64_t size, bool fin = true, bool masked = true,
                       std::uint8_t extra_bits = 0) {
  std::string out;
  // The first byte holds FIN as the top bit, then any reserved bits a test sets to provoke an
  // error, then the 4-bit opcode.
  out += static_cast<char>((fin ? 0x80 : 0) | extra_bits | opcode);
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // The length takes its shortest form: below 126 it sits in the second byte itself, up to 0xFFFF
  // it is 126 plus 16 big-endian bits, otherwise 127 plus 64 bits; e.g. 300 gives 126, 0x01, 0x2C,
  // and 70000 gives 127 followed by eight bytes.
  if (size < 126) {
    out += static_cast<char>(mask_bit | size);
  } else if (size <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  if (masked) out.append(reinterpret_cast<const char*>(kKey), 4);
  return out;
}

// A frame as a client sends it: masked unless told otherwise.
std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                  std::uint8_t extra_bits = 0) {
  std::string out = frame_head(opcode, payload.size(), fin, masked, extra_bits);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Unmasked frames carry the payload as is; masked ones XOR each byte with the key, as a
    // client's frames must be.
    out += masked ? static_cast<char>(payload[i] ^ kKey[i % 4]) : payload[i];
  }
  return out;
}

// One delivered frame reduced to comparable values; the defaulted == lets whole vectors be
// compared with EXPECT_EQ, and expected lists leave close_code at 0 for frames that are not close
// frames.
struct Seen {
  Kind kind;
  std::string payload;
  std::uint16_t close_code = 0;
  bool operator==(const Seen&) const = default;
};

// Every event up to the first NeedMore; a failure ends the list as its error.
struct Outcome {
  std::vector<Seen> frames;
  boost::system::error_code error;
  std::uint16_t close_code = 0;
};

// Stops at the first NeedMore, so each call reads only what the bytes appended so far allow. A
// FrameFailure ends the outcome with its error and close code, keeps the frames read before it and
// adds no frame for itself.
Outcome drain(FrameReader& reader) {
  Outcome outcome;
  for (;;) {
    FrameEvent event = reader.next();
    if (std::holds_alternative<NeedMore>(event)) return outcome;
    if (const auto* failure = std::get_if<FrameFailure>(&event)) {
      outcome.error = failure->error;
      outcome.close_code = failure->close_code;
      return outcome;
    }
    // An event that is neither NeedMore nor a failure must be a ClientFrame; std::get throws
    // otherwise.
    const auto& f = std::get<ClientFrame>(event);
    outcome.frames.push_back({f.kind, std::string(f.payload), f.close_code});
  }
}

TEST(FrameReader, GivesEveryWholeFrameInOrderHoweverTheBytesArrive) {
  const std::string big(70000, 'b');
  const std::string medium(300, 'm');
  // One stream mixing short (under 126), 16-bit (300) and 64-bit (70000) lengths, control frames,
  // and a fragmented text message with a ping between its fragments.
  const std::string bytes = frame(0x1, R"({"action":"PING"})") + frame(0x9, "*") +
                            frame(0x2, medium) + frame(0x1, big) + frame(0xA, "") +
                            frame(0x1, "frag", false) + frame(0x9, "in between") +
                            frame(0x0, "ment", false) + frame(0x0, "ed");
  // The ping between fragments comes out before the message it interrupts, and the three fragments
  // come out as one text frame "fragmented"; fragments are never reported on their own.
  const std::vector<Seen> expected = {
      {Kind::text, R"({"action":"PING"})"}, {Kind::ping, "*"},         {Kind::binary, medium},
      {Kind::text, big},                     {Kind::pong, ""},          {Kind::ping, "in between"},
      {Kind::text, "fragmented"}};
  // Steps of the whole stream, 1, 7 and 4096 bytes cut frame boundaries, length fields and the
  // 70000-byte payload in many places; each step uses a fresh reader.
  for (const std::size_t step : {bytes.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    FrameReader reader;
    std::vector<Seen> seen;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      reader.append(std::string_view(bytes).substr(at, step));
      const Outcome outcome = drain(reader);
      EXPECT_FALSE(outcome.error) << outcome.error.message();
      seen.insert(seen.end(), outcome.frames.begin(), outcome.frames.end());
    }
    EXPECT_EQ(seen, expected) << "in pieces of " << step;
    // Once every byte is in and drained, no byte may still be held.
    EXPECT_EQ(reader.held(), 0u);
  }
}

TEST(FrameReader, HoldsOnlyWhatIsNotWholeYet) {
  FrameReader reader;
  const std::string text = frame(0x1, "hello");
  // Four bytes are fewer than the 6-byte masked header, so no frame comes out and all 4 bytes are
  // held.
  reader.append(text.substr(0, 4));
  EXPECT_TRUE(drain(reader).frames.empty());
  EXPECT_EQ(reader.held(), 4u);
  reader.append(text.substr(4));
  EXPECT_EQ(drain(reader).frames, (std::vector<Seen>{{Kind::text, "hello"}}));
  EXPECT_EQ(reader.held(), 0u);
}

TEST(FrameReader, CloseFrames) {
  struct Case {
    std::string payload;
    std::vector<Seen> frames;
    boost::system::error_code error;
  };
  const std::string code_1000 = std::string("\x03\xE8", 2);
  const std::string code_1005 = std::string("\x03\xED", 2);
  const std::string code_4000 = std::string("\x0F\xA0", 2);
  // Cases: an empty payload gives close with code 0, a code may carry a reason or none, one lone
  // byte is a bad size, code 1005 is refused as a code, and a reason that is not UTF-8 is refused.
  const std::vector<Case> cases = {
      {"", {{Kind::close, "", 0}}, {}},
      {code_1000 + "bye", {{Kind::close, "bye", 1000}}, {}},
      {code_4000, {{Kind::close, "", 4000}}, {}},
      {"\x03", {}, websocket::error::bad_close_size},
      {code_1005, {}, websocket::error::bad_close_code},
      {code_1000 + "\xC3", {}, websocket::error::bad_close_payload},
  };
  for (const Case& c : cases) {
    FrameReader reader;
    reader.append(frame(0x8, c.payload));
    const Outcome outcome = drain(reader);
    EXPECT_EQ(outcome.frames, c.frames) << c.payload.size() << " bytes";
    EXPECT_EQ(outcome.error, c.error) << c.payload.size() << " bytes";
    // Every refused close payload fails with protocol_error, whatever the error.
    if (c.error) {
      EXPECT_EQ(outcome.close_code, websocket::close_code::protocol_error);
    }
  }
}

TEST(FrameReader, ProtocolViolationsFailWithTheirErrorAndCloseCode) {
  struct Case {
    const char* what;
    std::string bytes;
    boost::system::error_code error;
    std::uint16_t close_code;
  };
  // Header of a 200-byte masked text frame cut to its first 8 bytes: the first byte, the 126
  // marker, two length bytes and four key bytes; setting byte 3 makes the 16-bit length 5.
  std::string short_in_long_form = frame(0x1, std::string(200, 'x')).substr(0, 8);
  short_in_long_form[3] = 5;  // 5 written in the 16-bit form
  // Every violation closes with 1002 except text that is not UTF-8, which closes with 1007; in the
  // last case each fragment reads alone, but the text they make together is refused.
  const std::vector<Case> cases = {
      {"unmasked", frame(0x1, "x", true, false), websocket::error::bad_unmasked_frame, 1002},
      {"reserved bit", frame(0x1, "x", true, true, 0x40), websocket::error::bad_reserved_bits, 1002},
      {"reserved opcode", frame(0x3, "x"), websocket::error::bad_opcode, 1002},
      {"fragmented ping", frame(0x9, "x", false), websocket::error::bad_control_fragment, 1002},
      {"long ping", frame(0x9, std::string(126, 'x')), websocket::error::bad_control_size, 1002},
      {"lone continuation", frame(0x0, "x"), websocket::error::bad_continuation, 1002},
      {"text inside a message", frame(0x1, "a", false) + frame(0x1, "b"), websocket::error::bad_data_frame, 1002},
      {"length not in its shortest form", short_in_long_form, websocket::error::bad_size, 1002},
      {"text that is not UTF-8", frame(0x1, "\xFF"), websocket::error::bad_frame_payload, 1007},
      {"fragments that are not UTF-8", frame(0x1, "\xC3", false) + frame(0x0, "("),
       websocket::error::bad_frame_payload, 1007},
  };
  for (const Case& c : cases) {
    FrameReader reader;
    reader.append(c.bytes);
    const Outcome outcome = drain(reader);
    EXPECT_EQ(outcome.error, c.error) << c.what;
    EXPECT_EQ(outcome.close_code, c.close_code) << c.what;
    // After a failure, next keeps answering NeedMore, so a caller cannot read past the failure.
    EXPECT_TRUE(std::holds_alternative<NeedMore>(reader.next())) << c.what << ": the reader is spent";
  }
}

TEST(FrameReader, AMessageOverTheLimitFailsOnItsHeader) {
  FrameReader whole(10);
  // A text frame with an 11-byte payload has a 6-byte header (2 bytes plus 4 key bytes); appending
  // only the header shows that the limit of 10 is checked against the declared length before any
  // payload arrives.
  whole.append(frame(0x1, std::string(11, 'x')).substr(0, 6));  // the header alone
  EXPECT_EQ(drain(whole).error, websocket::error::message_too_big);

  FrameReader fragmented(10);
  // Six and five bytes each fit alone; only the running total of 11 passes 10, and this failure
  // carries the too_big close code.
  fragmented.append(frame(0x1, std::string(6, 'x'), false) + frame(0x0, std::string(5, 'x')));
  const Outcome outcome = drain(fragmented);
  EXPECT_EQ(outcome.error, websocket::error::message_too_big);
  EXPECT_EQ(outcome.close_code, websocket::close_code::too_big);

  // The default limit: a 16 MiB message may begin, one byte more may not.
  FrameReader largest;
  // A header alone, with no payload: a message of exactly kMaxClientMessage may start, and the
  // reader waits for more.
  largest.append(frame_head(0x1, kMaxClientMessage));
  const Outcome begun = drain(largest);
  EXPECT_FALSE(begun.error) << begun.error.message();
  EXPECT_TRUE(begun.frames.empty());
  FrameReader too_large;
  too_large.append(frame_head(0x1, kMaxClientMessage + 1));
  EXPECT_EQ(drain(too_large).error, websocket::error::message_too_big);
  FrameReader fragments_too_large;
  // 0x10000 bytes arrive in the first fragment, and a continuation then declares the rest plus one
  // byte, so the total passes the default limit by 1 and fails on the continuation's header.
  fragments_too_large.append(frame_head(0x2, 0x10000, false) + std::string(0x10000, 'x') +
                             frame_head(0x0, kMaxClientMessage - 0x10000 + 1));
  EXPECT_EQ(drain(fragments_too_large).error, websocket::error::message_too_big);

  FrameReader at_limit(10);
  // 2 + 8 = 10 bytes equals the limit and is allowed; the payload is not UTF-8, but binary is not
  // checked.
  at_limit.append(frame(0x2, "\xFF\xFE", false) + frame(0x0, std::string(8, 'x')));
  EXPECT_EQ(drain(at_limit).frames.size(), 1u) << "binary is not checked for UTF-8; 10 bytes fit";
}

}  // namespace
}  // namespace synchronizer_node::transport_server
