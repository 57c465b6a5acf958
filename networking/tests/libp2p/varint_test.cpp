/*
 * Checks the unsigned varint reader and writer on byte tables given as hex, and ByteReader's
 * length-prefixed reads. Valid inputs must round-trip: read_varint returns the value and the bytes
 * used, write_varint gives back the same bytes, and varint_length predicts their count.
 */
#include "networking/libp2p/varint.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace networking::libp2p {
namespace {

using testing::from_hex;

TEST(Varint, ReadsMinimalFormsUpToNineBytes) {
  // Each byte gives seven low bits, least significant group first, and a set top bit means another
  // byte follows: "ac02" is 0x2c = 44 plus 2×128, so 300.
  const struct {
    const char* hex;
    std::uint64_t value;
  } cases[] = {
      {"00", 0},
      {"01", 1},
      {"7f", 127},
      {"8001", 128},
      {"ff01", 255},
      {"ac02", 300},
      {"808001", 16384},
      {"ffffffffffffffff7f", kMaxVarintValue},
  };
  for (const auto& c : cases) {
    const auto bytes = from_hex(c.hex);
    const VarintRead read = read_varint(bytes);
    EXPECT_EQ(read.status, VarintStatus::ok) << c.hex;
    EXPECT_EQ(read.value, c.value) << c.hex;
    EXPECT_EQ(read.length, bytes.size()) << c.hex;
    std::uint8_t out[kMaxVarintBytes];
    ASSERT_EQ(write_varint(c.value, out), bytes.size()) << c.hex;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out)) << c.hex;
    EXPECT_EQ(varint_length(c.value), bytes.size());
  }
}

TEST(Varint, RefusesOverlongAndTooLongFormsAndWaitsForCutOnes) {
  // Incomplete means every byte so far had its top bit set; invalid means a last byte of zero that
  // adds nothing, or a ninth byte still asking for more when nine already hold 63 bits.
  const struct {
    const char* hex;
    VarintStatus status;
  } cases[] = {
      {"", VarintStatus::incomplete},
      {"80", VarintStatus::incomplete},
      {"ffffffffffffffff", VarintStatus::incomplete},
      {"8000", VarintStatus::invalid},              // 0 in two bytes
      {"ff00", VarintStatus::invalid},              // 127 in two bytes
      {"ffffffffffffffffff", VarintStatus::invalid},  // a tenth byte would be needed
      {"ffffffffffffffffff01", VarintStatus::invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_varint(from_hex(c.hex)).status, c.status) << c.hex;
  }
}

TEST(ByteReader, LengthPrefixedChecksTheCapBeforeReadingAndStaysPutOnFailure) {
  const auto bytes = from_hex("03616263ff7f");
  ByteReader reader(bytes);
  EXPECT_FALSE(reader.length_prefixed(2));  // 3 > cap
  EXPECT_EQ(reader.position(), 0u);
  const auto value = reader.length_prefixed(3);
  ASSERT_TRUE(value);
  EXPECT_EQ(testing::text_of(*value), "abc");
  // 16383 bytes announced, 0 there.
  EXPECT_FALSE(reader.length_prefixed(1 << 20));
  // After "abc" the position is 1 + 3 = 4, and the failed read of the 16383-byte length leaves it
  // there.
  EXPECT_EQ(reader.position(), 4u);
}

}  // namespace
}  // namespace networking::libp2p
