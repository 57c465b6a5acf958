/*
 * Checks PeerId against fixed cases: building an id from an encoded public key, its base58 text
 * and raw bytes, reading the legacy and CID text forms as one id, refusing bad text and
 * multihashes, and ordering and hashing. Ids from from_encoded_public_key, parse and from_bytes
 * are compared with each other, so all three entry points must agree on one byte form.
 */
#include "networking/libp2p/peer_id.hpp"

#include <gtest/gtest.h>

#include "networking/libp2p/multibase.hpp"
#include "test_bytes.hpp"

namespace networking::libp2p {
namespace {

using testing::from_hex;
using testing::to_hex;

TEST(PeerId, IsTheIdentityMultihashOfTheEncodedKeyInBase58) {
  const struct {
    const char* encoded_key;
    const char* text;
  } cases[] = {
      // Ed25519 seed of 32 x 0x01.
      {"080112208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c",
       "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5"},
      // The libp2p peer-id specification's Ed25519 key.
      {"080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
       "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
  };
  for (const auto& c : cases) {
    const auto key = from_hex(c.encoded_key);
    const auto id = PeerId::from_encoded_public_key(key);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_base58(), c.text);
    // The id bytes are the key with "0024" in front: 0x24 is 36, the byte length of each encoded
    // key (72 hex digits), so the key is carried whole and inlined_key gives it back unchanged.
    EXPECT_EQ(to_hex(id->bytes()), std::string("0024").append(c.encoded_key));
    EXPECT_EQ(to_hex(id->inlined_key()), c.encoded_key);
    std::string error;
    const auto parsed = PeerId::parse(c.text, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(*parsed, *id);
  }
}

TEST(PeerId, ReadsTheCidFormAsTheSameId) {
  std::string error;
  const auto legacy = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", error);
  const auto cid = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", error);
  ASSERT_TRUE(legacy) << error;
  ASSERT_TRUE(cid) << error;
  EXPECT_EQ(*legacy, *cid);
  // An id read from this text form holds no key of its own, unlike the Ed25519 ids above.
  EXPECT_TRUE(legacy->inlined_key().empty());
  // An Ed25519 id written as a CID comes back as the same id.
  const auto ed = PeerId::parse("12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5", error);
  ASSERT_TRUE(ed);
  // The id's bytes behind this two-byte header form the CID, and the 'b' put in front marks the
  // lower-case base32 text that parse accepts.
  std::vector<std::uint8_t> cid_bytes{0x01, 0x72};
  cid_bytes.insert(cid_bytes.end(), ed->bytes().begin(), ed->bytes().end());
  const std::string cid_text = std::string("b").append(base32_encode(cid_bytes));
  const auto again = PeerId::parse(cid_text, error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(*again, *ed);
}

TEST(PeerId, RefusesWhatIsNotAPeerId) {
  const char* texts[] = {
      "",
      "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH0",  // '0' is not base58
      "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH",   // one character short
      "zb2rhe5P4gXftAwvA4eXQ5HJwsER2owDyS9sKaQRRVQPn93bA",     // base58 multibase, not a CID we read
      "bafybeibj6lixxzqtsb45ysdjnupvqkufgdvzqbnvmhw2kf7cfkesy7r7d4",  // CID of dag-pb
      "BAFZBEIE5745RPV2M6TJYUUGYWY4D5EWRQGQQHFNF445HE3OMZPJBX5XQXE",  // upper-case base32
      "1111111111111111111111111111111111111111111111111111111111111111111111111111111",
  };
  for (const char* text : texts) {
    std::string error;
    EXPECT_FALSE(PeerId::parse(text, error)) << text;
    // A refusal must also leave a reason in error.
    EXPECT_FALSE(error.empty()) << text;
  }
  // Multihash bytes from_bytes must refuse, among them a declared length that disagrees with the
  // digest, bytes after the digest, and a lone 0x80 whose set high bit leaves the varint
  // unfinished.
  const char* multihashes[] = {
      "002b" "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
      "1220" "00",          // SHA-256 digest cut short
      "1221" "000000000000000000000000000000000000000000000000000000000000000000",
      "1320" "0000000000000000000000000000000000000000000000000000000000000000",  // SHA-512 code
      "0002" "0000ff",      // bytes after the digest
      "80",
  };
  for (const char* hex : multihashes) {
    std::string error;
    EXPECT_FALSE(PeerId::from_bytes(from_hex(hex), error)) << hex;
  }
  EXPECT_FALSE(PeerId::from_encoded_public_key(std::vector<std::uint8_t>(43, 0)));
}

TEST(PeerId, OrdersAndHashesByItsBytes) {
  // Two-byte keys are accepted, and the two ids then differ only in their last byte, 01 against
  // 02, which alone decides order and inequality.
  const auto a = PeerId::from_encoded_public_key(from_hex("0801"));
  const auto b = PeerId::from_encoded_public_key(from_hex("0802"));
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);
  EXPECT_NE(*a, *b);
  // Two ids built separately from the same key must hash alike.
  EXPECT_EQ(std::hash<PeerId>{}(*a), std::hash<PeerId>{}(*PeerId::from_encoded_public_key(from_hex("0801"))));
}

}  // namespace
}  // namespace networking::libp2p
