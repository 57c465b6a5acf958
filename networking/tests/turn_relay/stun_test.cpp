/*
 * Checks the STUN wire helpers against hand-built bytes and the RFC 5769 sample messages. It
 * covers the 20-byte header and the length that finalize_stun_response writes into it, XOR-mapped
 * address encoding and decoding for IPv4 and IPv6, and the attribute walk of parse_stun_attributes
 * over well-formed, truncated and duplicated input. Tests compare hex strings so that a failure
 * prints readable bytes.
 */
#include "networking/turn_relay/stun.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "stun_test_support.hpp"

namespace networking::turn_relay {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using test::from_hex;
using test::to_hex;

// Counting bytes make each transaction-id byte visible in an encoded value; the IPv6 case below
// shows them as 00 01 … 0b after the cookie.
constexpr StunTransactionId kCountingId = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Turns parsed attributes into a type-ordered map of hex strings, so a test can compare the result
// with one literal map whatever order StunAttributes yields its entries in.
std::map<std::uint16_t, std::string> sorted_hex(const StunAttributes& attributes) {
  std::map<std::uint16_t, std::string> out;
  for (const auto& [type, value] : attributes) out.emplace(type, to_hex(value));
  return out;
}

TEST(Stun, HeaderAndFinalizedLength) {
  std::string message = build_stun_header(0x0101, kCountingId);
  // The bytes are the type, a zero length, the magic cookie 2112A442 and the twelve id bytes, 20
  // in all.
  EXPECT_EQ(to_hex(message), to_hex(from_hex("01 01 00 00 21 12 A4 42 00 01 02 03 04 05 06 07 08 09 0A 0B")));
  ASSERT_TRUE(finalize_stun_response(message));
  // A bare header finalizes to body length 0.
  EXPECT_EQ(to_hex(message.substr(0, 4)), "01010000");

  message.append(12, '\x55');
  ASSERT_TRUE(finalize_stun_response(message));
  // Twelve body bytes give the length field 0x000c.
  EXPECT_EQ(to_hex(message.substr(0, 4)), "0101000c");

  // The largest length the 16-bit field holds.
  message.resize(kStunHeaderSize + 65535, '\x55');
  ASSERT_TRUE(finalize_stun_response(message));
  EXPECT_EQ(to_hex(message.substr(0, 4)), "0101ffff");
}

TEST(Stun, FinalizeRefusesWhatItsLengthFieldCannotDescribe) {
  // Sizes 0 and 19 are shorter than the header, and bodies of 65536 or more bytes overflow the
  // 16-bit length, so every size here is refused.
  for (const std::size_t size : {std::size_t{0}, std::size_t{19}, kStunHeaderSize + 65536,
                                 kStunHeaderSize + 100000}) {
    std::string message(size, '\x77');
    const std::string before = message;
    EXPECT_FALSE(finalize_stun_response(message)) << size;
    // A refused message is left byte for byte as it was.
    EXPECT_EQ(message, before) << size;
  }
}

TEST(Stun, XorAddressesEncodeAndDecode) {
  struct Case {
    udp::endpoint address;
    std::string_view value;
  };
  const Case cases[] = {
      {{make_address("192.0.2.1"), 32853}, "0001a147e112a643"},
      {{make_address("0.0.0.0"), 0}, "00012112" "2112a442"},
      {{make_address("255.255.255.255"), 65535}, "0001deeddeed5bbd"},
      // The IPv6 mask is the cookie followed by the transaction id.
      {{make_address("::"), 8466}, "00020000" "2112a442" "0001020304050607" "08090a0b"},
  };
  for (const Case& c : cases) {
    const std::string value = from_hex(c.value);
    EXPECT_EQ(to_hex(encode_xor_mapped_address(c.address, kCountingId)), to_hex(value));
    EXPECT_EQ(decode_xor_address(value, kCountingId), c.address);
  }
}

TEST(Stun, DecodeIgnoresTheReservedByteAndTrailingBytesAndRefusesTheRest) {
  const std::string ipv4 = from_hex("0001a147e112a643");
  const udp::endpoint expected(make_address("192.0.2.1"), 32853);
  std::string reserved_set = ipv4;
  // The first byte of the value is reserved, so setting it does not change the decoded address.
  reserved_set[0] = '\xff';
  EXPECT_EQ(decode_xor_address(reserved_set, kCountingId), expected);
  EXPECT_EQ(decode_xor_address(ipv4 + "extra", kCountingId), expected);

  const std::string ipv6 = from_hex("0002a147" "0113a9faa5d3f179bc25f4b5bed2b9d9");
  // A 20-byte IPv6 value followed by two extra bytes still decodes.
  EXPECT_TRUE(decode_xor_address(ipv6 + "xx", kCountingId));

  const std::string refused[] = {
      ipv4.substr(0, 7),           // short of an IPv4 value
      from_hex("0003a147e112a643"),  // family 3
      from_hex("0000a147e112a643"),  // family 0
      ipv6.substr(0, 19),          // short of an IPv6 value
      "",
  };
  for (const std::string& value : refused) {
    EXPECT_EQ(decode_xor_address(value, kCountingId), std::nullopt) << to_hex(value);
  }
}

TEST(Stun, Ipv6DecodesWithFlowAndScopeZero) {
  // A scoped address goes out without its scope and comes back with scope 0.
  const auto scoped = boost::asio::ip::make_address_v6("fe80::1");
  // The copy carries scope 7, which the encoding has no field for.
  boost::asio::ip::address_v6 with_scope(scoped.to_bytes(), 7);
  const std::string value =
      encode_xor_mapped_address(udp::endpoint(with_scope, 5000), kCountingId);
  // Four bytes of family and port plus sixteen of address.
  ASSERT_EQ(value.size(), 20u);
  const auto decoded = decode_xor_address(value, kCountingId);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->address().to_v6().scope_id(), 0u);
  EXPECT_EQ(decoded->address().to_v6().to_bytes(), scoped.to_bytes());
  EXPECT_EQ(decoded->port(), 5000);
  // The decoded endpoint's flow info is zero as well as its scope.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(decoded->data())->sin6_flowinfo, 0u);
}

TEST(Stun, AttributeWalk) {
  struct Case {
    std::string_view input;
    std::map<std::uint16_t, std::string> expected;  // values in hex
  };
  // Each attribute is a 2-byte type, a 2-byte length and the value padded to a multiple of 4. In
  // the first case the 3-byte value takes one pad byte, so the second attribute starts 8 bytes in.
  const Case cases[] = {
      {"0006 0003 616263 00  8028 0004 01020304", {{0x0006, "616263"}, {0x8028, "01020304"}}},
      {"0006 0008 6162", {}},  // the value runs past the data
      {"000600", {}},          // shorter than an attribute header
      {"", {}},
      // A later attribute of the same type replaces the earlier one.
      {"0006 0001 61 000000  0006 0002 6263 0000", {{0x0006, "6263"}}},
      // A final attribute without its padding still counts; a truncated one after it does not.
      {"0001 0000  0006 0003 616263", {{0x0001, ""}, {0x0006, "616263"}}},
      {"0006 0003 616263 00  0020 0008 0001", {{0x0006, "616263"}}},
      // Trailing bytes too few for a header end the walk.
      {"0006 0003 616263 00  ffff ff", {{0x0006, "616263"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted_hex(parse_stun_attributes(from_hex(c.input))), c.expected) << c.input;
  }
}

struct Rfc5769Message {
  std::string_view name;
  std::string_view hex;
  std::map<std::uint16_t, std::string> attributes;  // values in hex
  std::optional<udp::endpoint> mapped;
};

// Expected values exclude padding. The request's USERNAME is 9 bytes followed by three space
// bytes, so the walk does not check what the padding holds. Only the two responses carry a mapped
// address.
const Rfc5769Message kRfc5769[] = {
    {"request",
     test::kRfc5769Request,
     {{0x8022, "5354554e207465737420636c69656e74"},
      {0x0024, "6e0001ff"},
      {0x8029, "932ff9b151263b36"},
      {0x0006, "6576746a3a68367659"},
      {0x0008, "9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"},
      {0x8028, "e57a3bcf"}},
     std::nullopt},
    {"IPv4 response",
     test::kRfc5769Ipv4Response,
     {{0x8022, "7465737420766563746f72"},
      {0x0020, "0001a147e112a643"},
      {0x0008, "2b91f599fd9e90c38c7489f92af9ba53f06be7d7"},
      {0x8028, "c07d4c96"}},
     udp::endpoint(make_address("192.0.2.1"), 32853)},
    {"IPv6 response",
     test::kRfc5769Ipv6Response,
     {{0x8022, "7465737420766563746f72"},
      {0x0020, "0002a1470113a9faa5d3f179bc25f4b5bed2b9d9"},
      {0x0008, "a382954e4be67bf11784c97c8292c275bfe3ed41"},
      {0x8028, "c8fb0b4c"}},
     udp::endpoint(make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853)},
    {"long-term request",
     test::kRfc5769LongTermRequest,
     {{0x0006, "e3839ee38388e383aae38383e382afe382b9"},
      {0x0015, "662f2f3439396b39353464364f4c33346f4c39465354767936347341"},
      {0x0014, "6578616d706c652e6f7267"},
      {0x0008, "f67024656dd64a3e02b8e0712e85c9a28ca89666"}},
     std::nullopt},
};

TEST(Stun, Rfc5769SampleMessages) {
  for (const Rfc5769Message& sample : kRfc5769) {
    SCOPED_TRACE(sample.name);
    const std::string message = from_hex(sample.hex);
    std::map<std::uint16_t, std::string> expected;
    // Round-tripping the literal makes its hex match to_hex's form exactly.
    for (const auto& [type, value] : sample.attributes) expected.emplace(type, to_hex(from_hex(value)));
    // The walk starts after the 20-byte header.
    EXPECT_EQ(sorted_hex(parse_stun_attributes(std::string_view(message).substr(kStunHeaderSize))),
              expected);

    // Our header and length agree with the sample's.
    std::string rebuilt = build_stun_header(
        static_cast<std::uint16_t>(static_cast<std::uint8_t>(message[0]) << 8 |
                                   static_cast<std::uint8_t>(message[1])),
        test::transaction_id_of(message));
    rebuilt.append(message, kStunHeaderSize);
    // Rebuilding from the sample's type, id and body, then finalizing, must reproduce the sample's
    // length field and so the whole message byte for byte.
    ASSERT_TRUE(finalize_stun_response(rebuilt));
    EXPECT_EQ(to_hex(rebuilt), to_hex(message));

    if (!sample.mapped) continue;
    // Takes the table's 0x0020 entry, the XOR-MAPPED-ADDRESS value; each response's mask uses its
    // own transaction id.
    const std::string value = from_hex(sample.attributes.at(kStunXorMappedAddress));
    const auto id = test::transaction_id_of(message);
    EXPECT_EQ(decode_xor_address(value, id), sample.mapped);
    EXPECT_EQ(to_hex(encode_xor_mapped_address(*sample.mapped, id)), to_hex(value));
  }
}

}  // namespace
}  // namespace networking::turn_relay
