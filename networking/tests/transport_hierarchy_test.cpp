/*
 * Checks TransportHierarchy and the byte layout of TransportMessage. A hierarchy record keeps its
 * endpoints, has a fixed preference order, and owns a fresh empty slot for the active transport. A
 * message encodes as an 8-byte id, an 8-byte payload length, the payload, an 8-byte time length,
 * and the RFC 3339 text. Decoding reverses this, ignores trailing bytes, and converts offsets to
 * UTC. The helpers build expected bytes from spaced hex and time text, so each case can be read
 * field by field.
 */
#include "networking/transport_hierarchy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/text_codec.hpp"

namespace networking {
namespace {

TEST(TransportHierarchy, KeepsTheEndpointsAndPrefersTheKindsInOrderWithAnEmptySlot) {
  // The first case has every endpoint absent. The others mix absent and present endpoints of
  // different kinds.
  const TransportEndpoints cases[] = {
      {},
      {"webtransport://active", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "ws://[::1]:40000", std::nullopt},
      {"a", "b", "", "d"},  // an empty text is a present endpoint
  };
  for (const auto& endpoints : cases) {
    const TransportHierarchy record(endpoints);
    EXPECT_EQ(record.endpoints, endpoints);
    // The order does not depend on which endpoints are present, including the all-absent case.
    EXPECT_EQ(record.preference_order,
              (std::array{TransportKind::kind_0, TransportKind::kind_1, TransportKind::kind_2,
                          TransportKind::kind_3}));
    ASSERT_TRUE(record.active_transport);
    // The slot can be read at once and holds no transport when the record is new.
    const auto slot = record.active_transport->try_read();
    ASSERT_TRUE(slot);
    EXPECT_EQ(**slot, nullptr);
  }
}

TEST(TransportHierarchy, EveryRecordHasItsOwnSlot) {
  const TransportHierarchy first{TransportEndpoints{}};
  const TransportHierarchy second{TransportEndpoints{}};
  // Two records built from equal endpoints still get distinct slot objects, compared here by
  // pointer.
  EXPECT_NE(first.active_transport, second.active_transport);
}

platform::RecordTime rfc3339_time(std::string_view text) {
  // Both parse and conversion are dereferenced without a check, so only valid time text may be
  // passed.
  return *platform::RecordTime::from(*platform::parse_rfc3339(text));
}

std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  std::string digits;
  for (const char c : hex) {
    // Spaces only separate fields in the hex literals for readability; they are dropped before
    // decoding.
    if (c != ' ') digits.push_back(c);
  }
  return *platform::hex_decode(digits);
}

std::string hex_of(std::string_view text) { return platform::hex_encode(platform::byte_view(text)); }

// A message as the layout gives it: id, payload length and bytes, time length and text.
std::vector<std::uint8_t> layout(std::string_view id_and_payload, std::string_view time_text) {
  std::string hex(id_and_payload);
  // The time length goes through encode_record. The results must match the first case, which
  // spells 20 by hand as 1400000000000000.
  std::vector<std::uint8_t> length = platform::encode_record(std::uint64_t{time_text.size()});
  hex += platform::hex_encode(length) + hex_of(time_text);
  return bytes_of(hex);
}

TEST(TransportMessage, EncodesByteForByteAndDecodesBack) {
  struct Case {
    TransportMessage message;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {{1, {0xAB}, rfc3339_time("2024-01-02T03:04:05Z")},
       bytes_of("0100000000000000 0100000000000000 ab 1400000000000000" +
                hex_of("2024-01-02T03:04:05Z"))},
      {{7, {}, rfc3339_time("2024-01-02T03:04:05Z")},
       layout("0700000000000000 0000000000000000", "2024-01-02T03:04:05Z")},
      {{0, {1, 2}, rfc3339_time("2024-01-02T03:04:05.500Z")},
       layout("0000000000000000 0200000000000000 0102", "2024-01-02T03:04:05.500Z")},
      {{~std::uint64_t{0}, {}, rfc3339_time("2024-01-02T03:04:05.000250Z")},
       layout("ffffffffffffffff 0000000000000000", "2024-01-02T03:04:05.000250Z")},
      {{2, {0}, rfc3339_time("2024-01-02T03:04:05.000000001Z")},
       layout("0200000000000000 0100000000000000 00", "2024-01-02T03:04:05.000000001Z")},
  };
  for (const auto& c : cases) {
    const auto text = c.message.timestamp.to_string();
    // 24 is the three 8-byte fields: id, payload length and time length. For the first case that
    // gives 24 + 1 + 20 = 45.
    EXPECT_EQ(c.message.encoded_size(), 24 + c.message.payload.size() + text.size()) << text;
    const auto bytes = c.message.encode();
    EXPECT_EQ(platform::hex_encode(bytes), platform::hex_encode(c.bytes)) << text;
    EXPECT_EQ(bytes.size(), c.message.encoded_size());
    // Capacity equal to size shows encode reserves the exact size up front rather than growing the
    // buffer.
    EXPECT_EQ(bytes.capacity(), bytes.size());
    const auto back = TransportMessage::decode(c.bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.message) << text;
  }
  EXPECT_EQ(cases[0].bytes.size(), 45u);
  // The fractions keep the width they were given. The 20-character base plus ".500" is 24, plus
  // ".000250" is 27, and plus nine digits is 30.
  EXPECT_EQ(cases[2].message.timestamp.text_length(), 24u);
  EXPECT_EQ(cases[3].message.timestamp.text_length(), 27u);
  EXPECT_EQ(cases[4].message.timestamp.text_length(), 30u);
}

TEST(TransportMessage, BytesAfterTheMessageAreIgnored) {
  const TransportMessage message{9, {1, 2, 3}, rfc3339_time("2024-01-02T03:04:05.5Z")};
  auto bytes = message.encode();
  // Sixteen trailing 0xFF bytes follow the message; decode must stop at the end of the time text.
  bytes.resize(bytes.size() + 16, 0xFF);
  const auto back = TransportMessage::decode(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, message);
}

TEST(TransportMessage, AnOffsetIsReadAsUtcAndWrittenWithZ) {
  const auto bytes = layout("0100000000000000 0000000000000000", "2024-01-02T04:04:05+01:00");
  const auto back = TransportMessage::decode(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->timestamp, rfc3339_time("2024-01-02T03:04:05Z"));
  // Re-encoding writes the UTC form with Z, not the +01:00 the input carried.
  EXPECT_EQ(back->encode(),
            layout("0100000000000000 0000000000000000", "2024-01-02T03:04:05Z"));
}

TEST(TransportMessage, RefusesShortOrMalformedInput) {
  const auto valid = layout("0100000000000000 0100000000000000 ab", "2024-01-02T03:04:05Z");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    platform::DecodeErrorKind kind;
  };
  using Kind = platform::DecodeErrorKind;
  const Case cases[] = {
      {"7 bytes", bytes_of("01000000000000"), Kind::unexpected_end},
      {"no payload length", bytes_of("0100000000000000 0100"), Kind::unexpected_end},
      {"payload length beyond the data", bytes_of("0100000000000000 0900000000000000 ab"),
       Kind::unexpected_end},
      {"payload length 2^63", bytes_of("0100000000000000 0000000000000080 ab"),
       Kind::unexpected_end},
      {"time length beyond the data",
       bytes_of("0100000000000000 0000000000000000 1500000000000000" +
                hex_of("2024-01-02T03:04:05Z")),
       Kind::unexpected_end},
      {"a time text that is not UTF-8",
       bytes_of("0100000000000000 0000000000000000 1400000000000000" +
                hex_of("2024-01-02T03:04:05") + "ff"),
       Kind::invalid_utf8},
      {"a space for T", layout("0100000000000000 0000000000000000", "2024-01-02 03:04:05Z"),
       Kind::invalid_time},
      {"no offset", layout("0100000000000000 0000000000000000", "2024-01-02T03:04:05"),
       Kind::invalid_time},
  };
  for (const auto& c : cases) {
    const auto result = TransportMessage::decode(c.bytes);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what << ": " << result.error().message;
  }
  // Every strict prefix of a valid message, from empty up to one byte short, must fail to decode.
  for (std::size_t size = 0; size < valid.size(); ++size) {
    EXPECT_FALSE(TransportMessage::decode(platform::ByteView(valid).first(size))) << size;
  }
}

TEST(TransportMessage, EncodeIntoFollowsAFrameHeaderInTheSameBuffer) {
  const TransportMessage message{3, std::vector<std::uint8_t>(100, 0x5A),
                                 rfc3339_time("2024-01-02T03:04:05.123456Z")};
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + message.encoded_size());
  // 151 is the frame length: 24 fixed bytes, plus 100 payload bytes, plus the 27-character time
  // text.
  for (const std::uint8_t byte : {0, 0, 0, 151}) frame.push_back(byte);
  const auto* buffer = frame.data();
  message.encode_into(frame);
  // The reserve above left room, so an unchanged data pointer shows encode_into appended in place
  // without reallocating.
  EXPECT_EQ(frame.data(), buffer);
  ASSERT_EQ(frame.size(), 4 + message.encoded_size());
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 4, frame.end()), message.encode());
}

}  // namespace
}  // namespace networking
