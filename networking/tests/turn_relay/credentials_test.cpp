/*
 * Tests the TURN credential helpers. verify_turn_credentials accepts a username only while the
 * decimal expiry before its first colon is not earlier than the given time. CredentialKey derives
 * a base64 password from a secret and a username. generate_nonce gives random nonces. Expiry
 * parsing is strict: at most one leading plus, then only ASCII decimal digits that fit in 64 bits.
 */
#include "networking/turn_relay/credentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/text_codec.hpp"

namespace networking::turn_relay {
namespace {

// A fixed time in seconds, so the cases do not depend on the real clock.
constexpr std::uint64_t kCredentialsNow = 1700000000;

TEST(VerifyTurnCredentials, JudgesTheExpiryBeforeTheFirstColon) {
  struct Case {
    std::string_view username;
    std::uint64_t now;
    bool accepted;
  };
  // An expiry equal to now is accepted and one second less is refused, so the bound is inclusive.
  // Whitespace, any sign other than a single plus, hex, non-ASCII digits and values of 2^64 or
  // more are refused.
  const Case cases[] = {
      {"1700000000:alice", kCredentialsNow, true},        // expiring this second
      {"1699999999:alice", kCredentialsNow, false},       // a second ago
      {"+1700000000:alice", kCredentialsNow, true},       // a leading plus
      {"18446744073709551615:alice", UINT64_MAX, true},
      {"0:alice", 0, true},
      {"01700000000:alice", kCredentialsNow, true},       // leading zeros are still decimal
      {"1700000000:", kCredentialsNow, true},             // an empty user id
      {"1700000000:alice:extra:1", kCredentialsNow, true},  // only the first part counts
      {"1:1800000000:alice", kCredentialsNow, false},
      {"1700000000alice", kCredentialsNow, false},        // no colon
      {"", kCredentialsNow, false},
      {":alice", kCredentialsNow, false},                 // an empty expiry
      {"+:alice", kCredentialsNow, false},
      {"++1700000000:alice", kCredentialsNow, false},
      {"-5:alice", 0, false},
      {"99999999999999999999:alice", kCredentialsNow, false},  // 20 nines
      {"18446744073709551616:alice", kCredentialsNow, false},  // 2^64
      {" 1700000000:alice", kCredentialsNow, false},
      {"1700000000 :alice", kCredentialsNow, false},
      {"0x10:alice", 0, false},
      {"\xef\xbc\x91" "700000000:alice", 0, false},  // a full-width digit one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_turn_credentials(c.username, c.now), c.accepted) << c.username;
  }
  // Without a time argument the current clock is used. The largest expiry never runs out, while an
  // expiry of 1 is long past.
  EXPECT_TRUE(verify_turn_credentials("18446744073709551615:alice"));
  EXPECT_FALSE(verify_turn_credentials("1:alice"));
}

TEST(CredentialKey, PasswordIsBase64OfA32ByteMacThatDependsOnTheSecret) {
  const std::string secret = "node secret";
  const CredentialKey key(platform::byte_view(secret));
  const std::string password = key.password("1700003600:alice");
  // 32 bytes take eleven base64 groups, 44 characters. Since 32 = 3*10 + 2, one pad character is
  // left, hence exactly one '='.
  EXPECT_EQ(password.size(), 44u);
  EXPECT_TRUE(password.ends_with('=') && !password.ends_with("=="));
  const auto mac = platform::base64_decode(password);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->size(), 32u);

  // The password is deterministic for a given secret and username, and changes when either
  // changes, even by one letter.
  EXPECT_EQ(CredentialKey(platform::byte_view(secret)).password("1700003600:alice"), password);
  EXPECT_NE(CredentialKey(platform::byte_view("other secret")).password("1700003600:alice"),
            password);
  EXPECT_NE(key.password("1700003600:alicf"), password);
  // An empty secret is a secret like any other.
  EXPECT_EQ(CredentialKey(platform::ByteView{}).password("x").size(), 44u);
}

// 16 bytes give six base64 groups, 24 characters. Since 16 = 3*5 + 1, two pad characters are left.
TEST(GenerateNonce, SixteenRandomBytesInBase64) {
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string nonce = generate_nonce();
    ASSERT_EQ(nonce.size(), 24u);
    ASSERT_TRUE(nonce.ends_with("=="));
    const auto bytes = platform::base64_decode(nonce);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 16u);
    // Ten thousand nonces with no duplicate, so each call draws fresh random bytes.
    ASSERT_TRUE(seen.insert(std::move(nonce)).second);
  }
}

}  // namespace
}  // namespace networking::turn_relay
