/*
 * Tests base58btc and base32 against published vectors in both directions. Decoders must refuse
 * characters outside their alphabet, padding, upper case, dangling characters, leftover bits and
 * texts whose decoded size would pass the given bound.
 */
#include "networking/libp2p/multibase.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace networking::libp2p {
namespace {

using testing::bytes_of;
using testing::from_hex;

TEST(Base58btc, MatchesPublishedVectorsBothWays) {
  const struct {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, ""},
      {bytes_of("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {bytes_of("The quick brown fox jumps over the lazy dog."),
       "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
      {from_hex("0000287fb4cd"), "11233QC4"},
      {from_hex("00"), "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58btc_encode(c.bytes), c.text);
    // The second argument bounds the decoded size in bytes; 100 is above every vector here.
    const auto decoded = base58btc_decode(c.text, 100);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base58btc, RefusesForeignCharactersAndTextsBeyondTheSizeBound) {
  for (const char* text : {"0", "O", "I", "l", "2NEpo7TZRRrLZSi2U ", "+"}) {
    EXPECT_FALSE(base58btc_decode(text, 100)) << text;
  }
  // The text decodes to the 12 bytes of "Hello World!", so a bound of 12 accepts it and a bound of
  // 11 refuses it.
  EXPECT_TRUE(base58btc_decode("2NEpo7TZRRrLZSi2U", 12));
  EXPECT_FALSE(base58btc_decode("2NEpo7TZRRrLZSi2U", 11));
  // A very long text is refused against a small bound.
  EXPECT_FALSE(base58btc_decode(std::string(10000, 'z'), 64));
}

TEST(Base32, MatchesRfc4648InLowerCaseWithoutPadding) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},         {"f", "my"},          {"fo", "mzxq"},          {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base32_encode(bytes_of(c.bytes)), c.text);
    const auto decoded = base32_decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(testing::text_of(*decoded), c.bytes);
  }
  // Padding, upper case, a dangling character and non-zero trailing bits.
  for (const char* text : {"my======", "MY", "m", "mzx", "mz", "mzxw6yr"}) {
    // Each is refused: padding, upper case, a dangling character, an incomplete group, and a last
    // character whose spare bits are not zero.
    EXPECT_FALSE(base32_decode(text)) << text;
  }
}

}  // namespace
}  // namespace networking::libp2p
