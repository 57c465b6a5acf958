/*
 * Checks SHA-256, HMAC-SHA256 and HKDF-SHA256 against fixed expected outputs, comparing results as
 * hex_encode text so that a mismatch prints readable digits. It also checks that streaming input
 * through a reused Sha256 gives the one-shot digest, that a shorter HKDF output is a prefix of a
 * longer one, and that an oversized HKDF request ends the process.
 */
#include "platform/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_codec.hpp"

namespace platform {
namespace {

// Turns a test case's hex literal into the bytes used as a key, salt or info.
std::vector<std::uint8_t> hex_bytes(std::string_view hex) { return *hex_decode(hex); }

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_encode(sha256(byte_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256(byte_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, PiecesGiveTheDigestOfTheirConcatenation) {
  std::string input(300, '\0');
  // Multiplying by 7 makes the first 256 bytes all different, because 7 and 256 share no factor,
  // so the input is not one repeated byte.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
  // One hasher serves all six cuts, so each finish() must leave it ready for the next pair of
  // updates.
  Sha256 hasher;
  // Cuts 63, 64 and 65 split the input just before, at and after the 64-byte block boundary. Cuts
  // 0 and 300 leave one piece empty; cut 300, for example, feeds all 300 bytes and then an empty
  // view.
  for (const std::size_t cut : {0, 1, 63, 64, 65, 300}) {
    hasher.update(byte_view(std::string_view(input).substr(0, cut)));
    hasher.update(byte_view(std::string_view(input).substr(cut)));
    EXPECT_EQ(hasher.finish(), sha256(byte_view(input))) << cut;  // and starts over
  }
}

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string_view mac;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0B), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {hex_bytes("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::vector<std::uint8_t>(131, 0xAA), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // The data string is streamed into the failure message so that it names the case that failed.
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, byte_view(c.data))), c.mac) << c.data;
  }
}

TEST(HkdfSha256, Rfc5869Cases) {
  struct Case {
    std::vector<std::uint8_t> input_key;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> info;
    std::string_view okm;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(22, 0x0B), hex_bytes("000102030405060708090a0b0c"),
       hex_bytes("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Empty salt and info.
      {std::vector<std::uint8_t>(22, 0x0B), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The output length comes from the expected text: 84 hex digits give a 42-byte buffer, and
    // hkdf_sha256 fills the buffer it is given.
    std::vector<std::uint8_t> okm(c.okm.size() / 2);
    hkdf_sha256(c.input_key, c.salt, c.info, okm);
    EXPECT_EQ(hex_encode(okm), c.okm);
  }
}

TEST(HkdfSha256, ShorterOutputIsAPrefixOfLonger) {
  // 33 bytes is one past a 32-byte SHA-256 block, so the shorter output must also agree across the
  // first block boundary.
  std::vector<std::uint8_t> long_out(kHkdfSha256MaxOutput), short_out(33);
  hkdf_sha256(byte_view("key"), byte_view("salt"), byte_view("info"), long_out);
  hkdf_sha256(byte_view("key"), byte_view("salt"), byte_view("info"), short_out);
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), long_out.begin()));
}

TEST(HkdfSha256DeathTest, OutputBeyondTheLimitStopsTheProcess) {
  // This is one byte past kHkdfSha256MaxOutput, and the expected text shows that limit is 8160
  // bytes. EXPECT_DEATH matches that text against the dying child's standard error.
  std::vector<std::uint8_t> out(kHkdfSha256MaxOutput + 1);
  EXPECT_DEATH(hkdf_sha256(byte_view("key"), {}, {}, out), "longer than 8160 bytes");
}

}  // namespace
}  // namespace platform
