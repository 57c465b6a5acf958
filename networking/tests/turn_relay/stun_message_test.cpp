/*
 * Tests the STUN message layer: type encoding, and parsing with MESSAGE-INTEGRITY and FINGERPRINT
 * against the RFC 5769 test vectors. It also covers messages built with StunBuilder, refused
 * framing, and splitting a TCP byte stream into STUN messages and ChannelData frames. Parsing
 * checks FINGERPRINT itself and records where the integrity attributes sit.
 * check_message_integrity then verifies the raw bytes with a key. stream_frame_size gives a
 * frame's length from its first bytes, and StreamFramer cuts a buffered stream into frames, with
 * ChannelData padded to four bytes.
 */
#include "networking/turn_relay/stun_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stun_test_support.hpp"

namespace networking::turn_relay {
namespace {

using test::from_hex;

// A short-term key is the password bytes themselves, viewed without copying, so the string must
// outlive the span.
std::span<const std::uint8_t> short_term_key(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Parses and drops the error reason, for tests that only care whether parsing succeeds.
std::optional<StunMessage> parse_sample(std::string_view bytes) {
  StunParseError error;
  return parse_stun_message(bytes, error);
}

TEST(StunMessage, MessageTypesOfMethodAndClass) {
  struct Case {
    StunMethod method;
    StunClass cls;
    std::uint16_t type;
  };
  // The class bits sit at 0x0010 and 0x0100 around the method bits. Binding (1) as a success is
  // 0x0101. Allocate (3) as an error adds both bits for 0x0113. Send (6) as an indication adds
  // 0x0010 for 0x0016.
  for (const Case c : {Case{StunMethod::binding, StunClass::request, 0x0001},
                       Case{StunMethod::binding, StunClass::success, 0x0101},
                       Case{StunMethod::binding, StunClass::error, 0x0111},
                       Case{StunMethod::allocate, StunClass::request, 0x0003},
                       Case{StunMethod::allocate, StunClass::error, 0x0113},
                       Case{StunMethod::refresh, StunClass::success, 0x0104},
                       Case{StunMethod::send, StunClass::indication, 0x0016},
                       Case{StunMethod::data, StunClass::indication, 0x0017},
                       Case{StunMethod::create_permission, StunClass::request, 0x0008},
                       Case{StunMethod::channel_bind, StunClass::success, 0x0109}}) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(stun_message_type(c.method, c.cls), c.type);
    EXPECT_EQ(stun_method_of(c.type), static_cast<std::uint16_t>(c.method));
    EXPECT_EQ(stun_class_of(c.type), c.cls);
  }
}

// The long-term sample of RFC 5769 s. 2.4: username "マトリックス", realm "example.org", password
// "TheMatrIX" (after SASLprep); its MESSAGE-INTEGRITY checks out, and fails for any change.
TEST(StunMessage, Rfc5769LongTermRequestChecksOut) {
  const std::string request = from_hex(test::kRfc5769LongTermRequest);
  const auto message = parse_sample(request);
  ASSERT_TRUE(message);
  // The parser records where MESSAGE-INTEGRITY sits, which the check below needs.
  ASSERT_TRUE(message->integrity_offset);
  const std::string* username = message->attribute(stun_attr::kUsername);
  ASSERT_TRUE(username);
  EXPECT_EQ(*username, "\xE3\x83\x9E\xE3\x83\x88\xE3\x83\xAA\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xB9");
  EXPECT_EQ(*message->attribute(stun_attr::kRealm), "example.org");
  EXPECT_EQ(*message->attribute(stun_attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_TRUE(check_message_integrity(request, *message, long_term_key(*username, "example.org", "TheMatrIX")));

  struct Case {
    const char* what;
    std::string password;
    std::string realm;
    // Byte 0 is the message type and never a tampering target here, so 0 can mean no change.
    std::size_t changed_byte;  // 0: none
  };
  // Offset 10 is inside the transaction id (bytes 8 to 19). Offset 25 falls just past the 20-byte
  // header and the first attribute's 4-byte header.
  for (const Case& c : std::vector<Case>{{"wrong password", "TheMatrix", "example.org", 0},
                                         {"wrong realm", "TheMatrIX", "example.com", 0},
                                         {"changed transaction id", "TheMatrIX", "example.org", 10},
                                         {"changed username", "TheMatrIX", "example.org", 25},
                                         {"changed nonce", "TheMatrIX", "example.org", 50},
                                         {"changed integrity", "TheMatrIX", "example.org", request.size() - 1}}) {
    SCOPED_TRACE(c.what);
    std::string tampered = request;
    if (c.changed_byte != 0) tampered[c.changed_byte] ^= 0x01;
    const auto again = parse_sample(tampered);
    // Parsing still succeeds after each change, so only the integrity check catches it.
    ASSERT_TRUE(again);
    EXPECT_FALSE(check_message_integrity(tampered, *again, long_term_key(*username, c.realm, c.password)));
  }
}

// The short-term samples of s. 2.1-2.3: FINGERPRINT checked on parsing, MESSAGE-INTEGRITY
// under the password "VOgYmcXo6WrTqBz/QlBxDz".
TEST(StunMessage, Rfc5769SamplesParseWithTheirFingerprints) {
  for (const std::string_view hex : {test::kRfc5769Request, test::kRfc5769Ipv4Response, test::kRfc5769Ipv6Response}) {
    const std::string bytes = from_hex(hex);
    const auto message = parse_sample(bytes);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->has_fingerprint);
    // A short-term key: the password bytes are used directly.
    EXPECT_TRUE(check_message_integrity(bytes, *message, short_term_key("VOgYmcXo6WrTqBz/QlBxDz")));
    // One changed byte anywhere makes the FINGERPRINT fail: the message is not taken.
    std::string changed = bytes;
    // Byte 24 is the first byte after the header and the first attribute's header.
    changed[24] ^= 0x20;
    StunParseError error;
    EXPECT_FALSE(parse_stun_message(changed, error));
    EXPECT_EQ(error, StunParseError::bad_fingerprint);
  }
}

TEST(StunMessage, BuiltMessagesCarryIntegrityAndFingerprint) {
  const StunTransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto key = long_term_key("user", "realm", "password");
  for (const bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256);
    // 0x0103 is an allocate success response. The integrity comes before the fingerprint, since
    // the parser refuses a FINGERPRINT that is not last.
    const std::string built = StunBuilder(0x0103, id)
                                  .add_u32(stun_attr::kLifetime, 600)
                                  .add(stun_attr::kSoftware, "abc")
                                  .add_integrity(key, sha256)
                                  .finish_with_fingerprint();
    const auto message = parse_sample(built);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->has_fingerprint);
    // The SHA-256 integrity offset is recorded only when that variant was added.
    EXPECT_EQ(message->integrity_sha256_offset.has_value(), sha256);
    EXPECT_TRUE(check_message_integrity(built, *message, key));
    EXPECT_FALSE(check_message_integrity(built, *message, long_term_key("user", "realm", "passwore")));
    EXPECT_EQ(*message->attribute(stun_attr::kSoftware), "abc");
    // attribute_types lists the ordinary attributes in order; the integrity and fingerprint
    // attributes are not among them.
    EXPECT_EQ(message->attribute_types, (std::vector<std::uint16_t>{stun_attr::kLifetime, stun_attr::kSoftware}));
  }
}

TEST(StunMessage, AttributesAfterTheIntegrityAreNotTaken) {
  const StunTransactionId id{};
  const auto key = long_term_key("u", "r", "p");
  std::string built = StunBuilder(0x0003, id).add(stun_attr::kUsername, "u").add_integrity(key).finish();
  // Appends an attribute after MESSAGE-INTEGRITY. Finalizing makes it part of the framed message,
  // so parsing still succeeds.
  test::append_stun_attribute(built, stun_attr::kLifetime, std::string("\0\0\0\1", 4));
  finalize_stun_response(built);
  const auto message = parse_sample(built);
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->attribute(stun_attr::kLifetime));
  // The integrity still verifies, since it covers only the bytes before it.
  EXPECT_TRUE(check_message_integrity(built, *message, key));
}

TEST(StunMessage, RefusedFraming) {
  // A 20-byte header plus one 8-byte attribute (a 4-byte header and "x" padded to 4), so the
  // declared length is 8.
  const std::string good = StunBuilder(0x0001, StunTransactionId{}).add(stun_attr::kSoftware, "x").finish();
  std::string bad_cookie = good;
  // Byte 5 is inside the magic cookie (bytes 4 to 7).
  bad_cookie[5] = 0;
  std::string long_length = good;
  // Declares 12 bytes of body where 8 are present.
  long_length[3] = static_cast<char>(good.size() - kStunHeaderSize + 4);
  std::string odd_length = good.substr(0, good.size() - 1);
  // Dropping the last byte and declaring 7 leaves a length that is not divisible by four.
  odd_length[3] = static_cast<char>(odd_length.size() - kStunHeaderSize);
  std::string top_bits = good;
  // The first two bits are 10 instead of 00.
  top_bits[0] = static_cast<char>(0x80);
  std::string overrun = good;
  // Byte 23 is the low byte of the first attribute's length, and 9 exceeds the 4 value bytes left.
  overrun[kStunHeaderSize + 3] = 9;  // the attribute claims more than the message holds
  const std::string fingerprint_not_last = [] {
    std::string m = StunBuilder(0x0001, StunTransactionId{}).finish_with_fingerprint();
    test::append_stun_attribute(m, stun_attr::kSoftware, "x");
    finalize_stun_response(m);
    return m;
  }();
  struct Case {
    const char* what;
    std::string bytes;
    StunParseError error;
  };
  // Framing faults give not_stun, a bad attribute inside good framing gives malformed, and a
  // FINGERPRINT followed by anything gives bad_fingerprint. 19 bytes are one short of a header.
  for (const Case& c : std::vector<Case>{{"short", good.substr(0, 19), StunParseError::not_stun},
                                         {"cookie", bad_cookie, StunParseError::not_stun},
                                         {"length past the end", long_length, StunParseError::not_stun},
                                         {"length not a multiple of 4", odd_length, StunParseError::not_stun},
                                         {"first bits", top_bits, StunParseError::not_stun},
                                         {"attribute overruns", overrun, StunParseError::malformed},
                                         {"fingerprint not last", fingerprint_not_last, StunParseError::bad_fingerprint}}) {
    SCOPED_TRACE(c.what);
    StunParseError error;
    EXPECT_FALSE(parse_stun_message(c.bytes, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(StunMessage, StreamFramesAndChannelData) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> size;
  };
  // Fewer than four bytes give 0, meaning not yet known, unless the first byte already rules out
  // both kinds, as "c0" does. A STUN header declaring 8 body bytes gives 20 + 8 = 28. ChannelData
  // of length 5 gives 4 + 5, padded to 4 + 8 = 12. First bits 10 or 11 give no size.
  for (const Case& c : std::vector<Case>{
           {"", 0},
           {from_hex("00 01 00"), 0},
           {from_hex("00 01 00 08"), 28},
           {from_hex("40 00 00 05"), 12},  // 5 bytes of data, padded to 8 over TCP
           {from_hex("4f ff 00 04"), 8},
           {from_hex("40 00 00 00"), 4},
           {from_hex("80 00 00 00"), std::nullopt},
           {from_hex("c0"), std::nullopt}}) {
    SCOPED_TRACE(test::to_hex(c.bytes));
    EXPECT_EQ(stream_frame_size(c.bytes), c.size);
  }
  // Padded: a 4-byte header, five data bytes and three zero bytes, 12 in all. The unpadded form
  // stops after the data.
  EXPECT_EQ(test::to_hex(build_channel_data(0x4001, "abcde", true)), "4001000561626364650000" "00");
  EXPECT_EQ(test::to_hex(build_channel_data(0x4001, "abcde", false)), "40010005616263646" "5");
  const std::string frame = build_channel_data(0x4abc, "hello", true);
  // The result views into frame, so frame must stay alive while parsed is used.
  const auto parsed = parse_channel_data(frame);  // a view into the frame
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->channel, 0x4abc);
  EXPECT_EQ(parsed->data, "hello");
  // Declares five data bytes but carries two, so it is refused.
  EXPECT_FALSE(parse_channel_data(from_hex("40 00 00 05 61 62")));
}

// A stream cut anywhere gives back the same frames; bytes that are neither STUN nor
// ChannelData break it.
TEST(StunMessage, StreamFramerReassemblesAtEveryCut) {
  const std::string binding = StunBuilder(kStunBindingRequest, StunTransactionId{1}).finish_with_fingerprint();
  const std::string channel = build_channel_data(0x4001, "abcde", true);
  const std::string empty_channel = build_channel_data(0x4002, "", true);
  // Includes an empty ChannelData frame, which is only its 4-byte header.
  const std::string stream = binding + channel + empty_channel + binding;
  const std::vector<std::string> want = {binding, channel, empty_channel, binding};
  // Tries every cut from 0 to the full length, so every split inside headers and bodies is
  // exercised.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    StreamFramer framer;
    std::vector<std::string> got;
    for (const std::string_view piece : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      // Frames are drained after each piece, so the framer must hold partial bytes across appends.
      framer.append(piece);
      while (const auto frame = framer.next()) got.emplace_back(*frame);
    }
    EXPECT_EQ(got, want);
    // Nothing is left over after the last frame.
    EXPECT_EQ(framer.pending(), 0u);
    EXPECT_FALSE(framer.broken());
  }
  StreamFramer framer;
  // A channel frame, then four bytes whose first bits are 11, then a valid binding.
  framer.append(channel + "\xC0\x00\x00\x00" + binding);
  EXPECT_EQ(framer.next(), std::string_view(channel));
  // Once broken, the framer returns nothing more, not even the well-formed binding after the bad
  // bytes.
  EXPECT_FALSE(framer.next());
  EXPECT_TRUE(framer.broken());
  EXPECT_FALSE(framer.next());  // and stays so
}

}  // namespace
}  // namespace networking::turn_relay
