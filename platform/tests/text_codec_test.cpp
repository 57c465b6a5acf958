#include "platform/text_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(text_view(bytes));
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [data, text] : cases) {
    EXPECT_EQ(base64_encode(byte_view(data)), text);
    const auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(text_of(*back), data);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t length = 0; length <= all.size(); length += 85) {
    const std::vector<std::uint8_t> data(all.begin(), all.begin() + length);
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << length;
  }
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(Base64, DecodingIsStrict) {
  const std::string_view refused[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Zh==",      // bits left over by the padding are not zero
      "Zm9=",      // the same with one padding character
      "Z===",      // three padding characters
      "====",
      "Zg==Zg==",  // padding inside
      "Zm 9v",     // a space
      "Zm9v\n",    // a line break
      "-_8=",      // the URL-safe alphabet
      "Zm9\x80",   // a byte outside ASCII
  };
  for (const auto text : refused) EXPECT_FALSE(base64_decode(text)) << text;
}

TEST(Hex, EncodesLowerCaseAndReadsEitherCase) {
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0xAB, 0x10, 0xFF}), "00ab10ff");
  EXPECT_EQ(hex_encode({}), "");
  // RFC 4648 section 10, base 16.
  EXPECT_EQ(hex_encode(byte_view("foobar")), "666f6f626172");
  EXPECT_EQ(text_of(*hex_decode("666F6F626172")), "foobar");
  EXPECT_EQ(hex_decode("00aBfF"), (std::vector<std::uint8_t>{0x00, 0xAB, 0xFF}));
  for (const std::string_view text : {"0", "abc", "0g", "g0", " 00", "0x00", "\xFF\xFF"}) {
    EXPECT_FALSE(hex_decode(text)) << text;
  }
}

}  // namespace
}  // namespace platform
