/*
 * Checks Ed25519 key handling. A fixed seed and a published private key must give known encodings
 * and peer ids, and a private key must re-encode byte for byte after a decode. Each malformed
 * private or public key must be refused with its own error text. The decoders signal failure with
 * a result that tests false and fill the error string they are given.
 */
#include "networking/libp2p/keys.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace networking::libp2p {
namespace {

using testing::from_hex;
using testing::to_hex;

// Hex of a published private key message; kSpecPublicKey is the public key message the tests below
// expect from it.
constexpr const char* kSpecPrivateKey =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8"
    "be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr const char* kSpecPublicKey =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST(Keys, TheSeedOfOnesGivesTheKnownKeyAndPeerId) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(1);
  // A seed of 32 bytes, each set to one, gives a fixed key, so the expected encoding and peer id
  // below are constants.
  const Keypair keypair = Keypair::from_seed(seed);
  EXPECT_EQ(to_hex(keypair.public_key().encode()),
            "08011220" "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c");
  EXPECT_EQ(keypair.peer_id().to_base58(), "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5");
  std::string error;
  // Re-encodes from the seed and the raw public key, then decodes the result. An equal peer id and
  // identical signatures over the same message show the decoded keypair holds the same secret.
  const auto encoded = encode_private_key(seed, keypair.public_key().key().to_bytes(), error);
  ASSERT_TRUE(encoded) << error;
  const auto again = decode_private_key(*encoded, error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->peer_id(), keypair.peer_id());
  EXPECT_EQ(again->sign(platform::byte_view("m")), keypair.sign(platform::byte_view("m")));
}

TEST(Keys, ThePublishedPrivateKeyLoadsAndEncodesBackByteForByte) {
  std::string error;
  const auto keypair = decode_private_key(from_hex(kSpecPrivateKey), error);
  ASSERT_TRUE(keypair) << error;
  EXPECT_EQ(to_hex(keypair->public_key().encode()), kSpecPublicKey);
  EXPECT_EQ(keypair->peer_id().to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  const auto bytes = from_hex(kSpecPrivateKey);
  // The 32 bytes after the first four of the message are taken as the seed; re-encoding them with
  // the public key must reproduce the whole message.
  std::span<const std::uint8_t, 32> seed(bytes.data() + 4, 32);
  const auto encoded = encode_private_key(seed, keypair->public_key().key().to_bytes(), error);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(to_hex(*encoded), kSpecPrivateKey);
  const auto public_key = PublicKey::decode(from_hex(kSpecPublicKey), error);
  ASSERT_TRUE(public_key) << error;
  // The public key message decoded on its own must equal the public half of the decoded private
  // key.
  EXPECT_EQ(*public_key, keypair->public_key());
}

TEST(Keys, PrivateKeysAreRefusedWithOneTextPerCause) {
  auto mismatched = from_hex(kSpecPrivateKey);
  // Flipping a bit of the last byte changes the public half while the secret half stays, so the
  // halves no longer match.
  mismatched.back() ^= 1;
  auto legacy = from_hex(kSpecPrivateKey);  // the 96-byte form: seed, public key, public key
  // A header byte is rewritten before 32 more bytes are appended, so the message still parses and
  // is refused for its size, as the expected text states.
  legacy[3] = 0x60;
  const std::vector<std::uint8_t> public_half(legacy.end() - 32, legacy.end());
  legacy.insert(legacy.end(), public_half.begin(), public_half.end());
  auto cut = from_hex(kSpecPrivateKey);
  // One byte short, the message no longer parses at all.
  cut.pop_back();
  const struct {
    std::vector<std::uint8_t> bytes;
    const char* error;
  } cases[] = {
      {{}, "not a PrivateKey protobuf message"},
      {from_hex("0801124000"), "not a PrivateKey protobuf message"},
      {cut, "not a PrivateKey protobuf message"},
      {from_hex("0802122053DADF1D5A164D6B4ACDB15E24AA4C5B1D3461BDBD42ABEDB0A4404D56CED8FB"),
       "key type Secp256k1 is not supported"},
      {from_hex("0800120100"), "key type RSA is not supported"},
      {from_hex("080112020000"), "Ed25519 key data is 2 bytes, expected 64"},
      {legacy, "Ed25519 key data is 96 bytes, expected 64"},
      {mismatched, "the public half of the key does not belong to its secret half"},
  };
  // Each case must fail and leave exactly its own text, so no two causes share an error.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(decode_private_key(c.bytes, error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(Keys, PublicKeysAreRefusedWithOneTextPerCause) {
  const struct {
    const char* hex;
    const char* error;
  } cases[] = {
      {"", "public key is not a PublicKey protobuf message"},
      {"0801", "public key is not a PublicKey protobuf message"},
      {"08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
       "public key type Secp256k1 is not supported"},
      {"0801121f1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce2",
       "Ed25519 public key is 31 bytes, expected 32"},
      // The identity point (small order).
      {"080112200100000000000000000000000000000000000000000000000000000000000000",
       "Ed25519 public key is not a valid point"},
  };
  // The same pattern for public keys: every case fails with exactly the listed message.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(PublicKey::decode(from_hex(c.hex), error)) << c.hex;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace networking::libp2p
