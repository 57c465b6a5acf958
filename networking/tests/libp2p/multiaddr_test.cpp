/*
 * Tests the multiaddr type in both its text and binary forms, which must convert into each other
 * for a set of addresses. Peer ids given in the legacy or the CID text form must read as one value
 * and print as base58 under p2p. Malformed text and bytes must be refused with an error. A TCP
 * endpoint and a peer id are extracted only from addresses of the expected shape.
 */
#include "networking/libp2p/multiaddr.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace networking::libp2p {
namespace {

using testing::from_hex;
using testing::to_hex;

// kPeerHex is the binary peer id that follows the p2p code bytes in the case below.
constexpr const char* kPeer = "12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5";
constexpr const char* kPeerHex =
    "002408011220" "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";

TEST(Multiaddr, TextAndBytesCorrespond) {
  const struct {
    std::string text;
    std::string hex;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip4/0.0.0.0/tcp/0", "04000000000600" "00"},
      {"/ip6/::1/tcp/9000", "29" "00000000000000000000000000000001" "062328"},
      {"/ip6/2001:db8::8:800:200c:417a/udp/65535",
       "29" "20010db8000000000008080020" "0c417a" "9102ffff"},
      {"/dns4/example.com/tcp/443", "360b" "6578616d706c652e636f6d" "0601bb"},
      {"/dns/a/dns6/b/dnsaddr/c", "350161" "370162" "380163"},
      {"/ip4/10.0.0.5/tcp/9000/p2p/" + std::string(kPeer),
       "040a000005062328" "a50326" + std::string(kPeerHex)},
      {"", ""},
  };
  // Each case is checked both ways: text to bytes must give the hex, and the hex back to text must
  // give the text. So every text must already be in its printed form, and the empty address is
  // valid in both forms.
  for (const auto& c : cases) {
    std::string error;
    const auto from_text = Multiaddr::parse(c.text, error);
    ASSERT_TRUE(from_text) << c.text << ": " << error;
    EXPECT_EQ(to_hex(from_text->bytes()), c.hex) << c.text;
    const auto from_bytes = Multiaddr::from_bytes(from_hex(c.hex), error);
    ASSERT_TRUE(from_bytes) << c.hex << ": " << error;
    EXPECT_EQ(from_bytes->to_string(), c.text);
  }
}

TEST(Multiaddr, ReadsIpfsAndCidPeerIdsAndWritesP2pInBase58) {
  std::string error;
  const auto a = Multiaddr::parse("/ip4/1.2.3.4/tcp/1/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", error);
  const auto b = Multiaddr::parse(
      "/ip4/1.2.3.4/tcp/1/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", error);
  ASSERT_TRUE(a && b) << error;
  // Both spellings must give equal addresses, and printing uses p2p with base58 whichever spelling
  // was read.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->to_string(), "/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
}

TEST(Multiaddr, RefusesMalformedText) {
  // Covers a missing leading slash, a trailing slash, missing values, non-canonical numbers with
  // leading zeros, signs or hex, out-of-range values, a zone suffix, IPv4 text under ip6, a peer
  // id ending in a character outside the base58 alphabet, an empty dns name and protocols the
  // parser refuses.
  const char* texts[] = {
      "/",
      "ip4/1.2.3.4",
      "/ip4/1.2.3.4/",
      "/ip4",
      "/ip4/01.2.3.4",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4.5",
      "/ip4/256.1.1.1",
      "/ip4/1.2.3.-4",
      "/ip4/ 1.2.3.4",
      "/ip4/0x7f.0.0.1",
      "/ip6/::1%lo",
      "/ip6/1.2.3.4",
      "/tcp/65536",
      "/tcp/080",
      "/tcp/+80",
      "/tcp/",
      "/udp/-1",
      "/p2p/12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH0",
      "/dns4/",
      "/quic-v1",
      "/unix/tmp",
  };
  for (const char* text : texts) {
    std::string error;
    EXPECT_FALSE(Multiaddr::parse(text, error)) << text;
    // A refusal must also explain itself through a non-empty error.
    EXPECT_FALSE(error.empty()) << text;
  }
  std::string error;
  // A dns name may hold at most 255 characters; one more is refused.
  EXPECT_FALSE(Multiaddr::parse("/dns/" + std::string(256, 'a'), error));
  EXPECT_TRUE(Multiaddr::parse("/dns/" + std::string(255, 'a'), error));
}

TEST(Multiaddr, RefusesMalformedBytes) {
  // Truncated values, unknown or overlong codes, bad name lengths or contents and p2p values that
  // are no valid peer id must all be refused.
  const char* cases[] = {
      "04",                 // ip4 cut short
      "047f0000",           //
      "06",                 // tcp without port
      "0601",               //
      "1f00",               // unknown code
      "ffffffffffffffffff01",  // code too long
      "350000",             // empty dns name... and a trailing byte
      "35",                 //
      "3501",               // length beyond the data
      "35012f",             // '/' in a name
      "3502c328",           // not UTF-8
      "a50301",             // p2p value that is no multihash
      "a503ff01",           // p2p value longer than any peer id
      "a503",               //
  };
  for (const char* hex : cases) {
    std::string error;
    EXPECT_FALSE(Multiaddr::from_bytes(from_hex(hex), error)) << hex;
  }
  std::string error;
  const std::vector<std::uint8_t> long_name = [] {
    // The length prefix announces 256 and 256 name bytes follow, so the refusal comes from the
    // name bound and not from missing data.
    std::vector<std::uint8_t> b{0x35, 0x80, 0x02};  // 256 announced
    b.resize(b.size() + 256, 'a');
    return b;
  }();
  EXPECT_FALSE(Multiaddr::from_bytes(long_name, error));
}

TEST(Multiaddr, TcpEndpointsAndPeerIds) {
  std::string error;
  const auto with_id = Multiaddr::parse("/ip4/127.0.0.2/tcp/4001/p2p/" + std::string(kPeer), error);
  ASSERT_TRUE(with_id);
  // The endpoint comes from the ip4 and tcp parts; the trailing p2p part does not prevent it.
  const auto endpoint = with_id->tcp_endpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->address().to_string(), "127.0.0.2");
  EXPECT_EQ(endpoint->port(), 4001);
  ASSERT_TRUE(with_id->peer_id());
  EXPECT_EQ(with_id->peer_id()->to_base58(), kPeer);
  EXPECT_EQ(with_id->without_peer_id().to_string(), "/ip4/127.0.0.2/tcp/4001");
  // Removing the peer id and adding it back gives an equal address.
  EXPECT_EQ(with_id->without_peer_id().with_peer_id(*with_id->peer_id()), *with_id);

  EXPECT_EQ(Multiaddr::from_tcp_endpoint({boost::asio::ip::make_address("::1"), 80}).to_string(),
            "/ip6/::1/tcp/80");
  // None of these is exactly an IP followed by a single tcp part: a dns host, udp, no port, two
  // tcp parts, the wrong order, or nothing at all. So none gives an endpoint, and none carries a
  // peer id.
  for (const char* text : {"/dns4/example.com/tcp/1", "/ip4/1.2.3.4/udp/1", "/ip4/1.2.3.4",
                           "/ip4/1.2.3.4/tcp/1/tcp/2", "/tcp/1/ip4/1.2.3.4", ""}) {
    const auto address = Multiaddr::parse(text, error);
    ASSERT_TRUE(address) << text;
    EXPECT_FALSE(address->tcp_endpoint()) << text;
    EXPECT_FALSE(address->peer_id()) << text;
  }
}

}  // namespace
}  // namespace networking::libp2p
