/*
 * Exercises TurnRelayServer without sockets: credentials, ICE configuration, the public address,
 * health reporting and JSON forms. Each server gets a wall clock frozen at kT through TurnClocks,
 * so every expiry is kT plus the TTL and can be compared exactly. Usernames are built as
 * "expiry:user_id", with a password from CredentialKey over the node secret. URLs are formed from
 * the configured ports and either the public address or 127.0.0.1.
 */
#include "networking/turn_relay/server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/text_codec.hpp"
#include "test_support/captured_log.hpp"

namespace networking::turn_relay {
namespace {

constexpr std::uint64_t kT = 1700000000;
const std::string kSecret = "node secret of this test";

// Only wall_seconds is replaced; any other clocks in TurnClocks keep their defaults.
TurnClocks fixed_wall_clock(std::uint64_t seconds) {
  TurnClocks clocks;
  clocks.wall_seconds = [seconds] { return seconds; };
  return clocks;
}

// Builds a server on the frozen clock with a fixed server text; the secret is passed as a byte
// view.
TurnRelayServer server_at(std::uint64_t seconds, TurnRelayConfig config = {},
                          std::string_view secret = kSecret) {
  return TurnRelayServer(std::move(config), platform::byte_view(secret), "relay text",
                         fixed_wall_clock(seconds));
}

TEST(TurnRelayServer, CredentialsForAliceWithTheDefaults) {
  const TurnCredential credential = server_at(kT).generate_credentials("alice");
  // With the default TTL of 3600, 1700000000 + 3600 = 1700003600, which becomes the username's
  // prefix.
  EXPECT_EQ(credential.expires_at, kT + 3600);
  EXPECT_EQ(credential.username, "1700003600:alice");
  EXPECT_EQ(credential.user_id, "alice");
  EXPECT_EQ(credential.realm, "brenvoskel");
  EXPECT_EQ(credential.turn_urls, (std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp",
                                                            "turn:127.0.0.1:3479?transport=tcp"}));
  EXPECT_EQ(credential.password.size(), 44u);
  EXPECT_TRUE(credential.password.ends_with('=') && !credential.password.ends_with("=="));
  // The server's password is exactly what a CredentialKey over the same secret gives for this
  // username.
  EXPECT_EQ(credential.password, CredentialKey(platform::byte_view(kSecret)).password(credential.username));
  // The credential is valid through its expiry second and refused one second later.
  EXPECT_TRUE(verify_turn_credentials(credential.username, kT + 3600));
  EXPECT_FALSE(verify_turn_credentials(credential.username, kT + 3601));
}

TEST(TurnRelayServer, PasswordsDependOnTheSecretOnly) {
  const auto a = server_at(kT).generate_credentials("bob");
  const auto b = server_at(kT).generate_credentials("bob");
  const auto other = server_at(kT, {}, "another secret").generate_credentials("bob");
  // The username depends only on the time and the user id, so it matches across secrets while the
  // password does not.
  EXPECT_EQ(a.username, other.username);
  EXPECT_EQ(a.password, b.password);
  EXPECT_NE(a.password, other.password);
}

TEST(TurnRelayServer, UserIdsAreTakenAsGivenAndTheExpirySaturates) {
  TurnRelayConfig config;
  // kT + (UINT64_MAX - 5) would wrap past 2^64, so the server clamps the expiry to UINT64_MAX
  // instead.
  config.credential_ttl_secs = UINT64_MAX - 5;
  config.realm = "example.org";
  const auto credential = server_at(kT, config).generate_credentials("a:b:c");
  EXPECT_EQ(credential.expires_at, UINT64_MAX);
  // Colons in the user id are kept as given; verification reads only the part before the first
  // colon.
  EXPECT_EQ(credential.username, "18446744073709551615:a:b:c");
  EXPECT_EQ(credential.realm, "example.org");
  // Not an already-expired credential, as a wrapped sum would be.
  EXPECT_TRUE(verify_turn_credentials(credential.username, kT));
}

TEST(TurnRelayServer, IceConfigForEachStunAndTurnSetting) {
  struct Case {
    bool stun;
    bool turn;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "stun " << c.stun << " turn " << c.turn);
    TurnRelayConfig config;
    config.enable_stun = c.stun;
    config.enable_turn = c.turn;
    // These ports differ from the defaults to show which port each URL takes: the TURN UDP URL
    // reuses stun_port and the TCP one uses tcp_port.
    config.stun_port = 5349;
    config.tcp_port = 443;
    const TurnRelayServer server = server_at(kT, config);
    const IceServerConfig ice = server.get_ice_config("carol");
    EXPECT_EQ(ice.credential_type, "password");
    EXPECT_EQ(ice.stun_urls, c.stun ? std::vector<std::string>{"stun:127.0.0.1:5349"}
                                    : std::vector<std::string>{});
    // Username and credential are filled only when TURN is enabled. The credential equals the
    // password of a fresh credential for the same user at the same frozen time.
    if (c.turn) {
      EXPECT_EQ(ice.turn_urls, (std::vector<std::string>{"turn:127.0.0.1:5349?transport=udp",
                                                         "turn:127.0.0.1:443?transport=tcp"}));
      EXPECT_EQ(ice.username, "1700003600:carol");
      EXPECT_EQ(ice.credential, server.generate_credentials("carol").password);
    } else {
      EXPECT_TRUE(ice.turn_urls.empty());
      EXPECT_EQ(ice.username, std::nullopt);
      EXPECT_EQ(ice.credential, std::nullopt);
      // Credentials are still issued, without URLs.
      const auto credential = server.generate_credentials("carol");
      EXPECT_TRUE(credential.turn_urls.empty());
      EXPECT_EQ(credential.password.size(), 44u);
    }
  }
}

TEST(TurnRelayServer, PublicAddressReplacesLoopback) {
  TurnRelayServer server = server_at(kT);
  // The copy is taken before the address is set, yet it sees the new address. Copies share that
  // state rather than holding their own.
  const TurnRelayServer copy = server;  // copies share the address
  server.set_public_address("relay.example.net");
  const IceServerConfig ice = copy.get_ice_config("dave");
  EXPECT_EQ(ice.stun_urls, std::vector<std::string>{"stun:relay.example.net:3478"});
  EXPECT_EQ(ice.turn_urls, (std::vector<std::string>{"turn:relay.example.net:3478?transport=udp",
                                                     "turn:relay.example.net:3479?transport=tcp"}));
  // health_check reports the same shared address.
  EXPECT_EQ(copy.health_check().public_address, "relay.example.net");
}

TEST(TurnRelayServer, NewServerHealthAndStop) {
  // Built without clocks, so the server uses its default ones. It was never started, so running is
  // false.
  TurnRelayServer server(TurnRelayConfig{}, platform::byte_view(kSecret), "text");
  const TurnHealthStatus health = server.health_check();
  EXPECT_EQ(health, (TurnHealthStatus{.running = false,
                                      .stun_enabled = true,
                                      .turn_enabled = true,
                                      .active_allocations = 0,
                                      .public_address = std::nullopt,
                                      .stun_port = 3478,
                                      .tcp_port = 3479}));
  EXPECT_EQ(server.server_text(), "text");
  // The shared counters and the rate limit map start empty.
  EXPECT_EQ(server.stats()->active_allocations, 0u);
  EXPECT_EQ(server.rate_limits()->size(), 0u);
  // The current nonce decodes to 16 bytes, like one from generate_nonce.
  const auto nonce = platform::base64_decode(server.current_nonce());
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 16u);

  // An entry put straight into the allocation map counts toward active_allocations in the health
  // report.
  server.allocations()->insert_or_assign(std::string("a"), TurnAllocation{});
  EXPECT_EQ(server.health_check().active_allocations, 1u);

  // Captures info-level messages from networking::turn_relay while in scope.
  const platform::log::CapturedLog log("networking::turn_relay=info");
  // stop() on a server that was never started still leaves it not running and logs exactly one
  // line.
  server.stop();
  EXPECT_FALSE(server.is_running());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"TURN/STUN relay server stopped"});
}

TEST(TurnRelayServer, JsonFormsAreKeyedByFieldName) {
  const TurnRelayServer server = server_at(kT);
  const platform::Json credential = to_json(server.generate_credentials("erin"));
  EXPECT_EQ(credential.at("username"), "1700003600:erin");
  EXPECT_EQ(credential.at("expires_at"), kT + 3600);
  EXPECT_EQ(credential.at("turn_urls").size(), 2u);
  // Six keys, one per TurnCredential field; expires_at is written as a number.
  EXPECT_EQ(credential.size(), 6u);

  TurnRelayConfig no_turn;
  no_turn.enable_turn = false;
  const platform::Json ice = to_json(server_at(kT, no_turn).get_ice_config("erin"));
  // Absent optional fields are written as null and empty lists as []. The written text lists keys
  // alphabetically, not in field order.
  EXPECT_EQ(platform::write_json(ice),
            R"({"credential":null,"credential_type":"password","stun_urls":["stun:127.0.0.1:3478"],)"
            R"("turn_urls":[],"username":null})");

  EXPECT_EQ(platform::write_json(to_json(server.health_check())),
            R"({"active_allocations":0,"public_address":null,"running":false,)"
            R"("stun_enabled":true,"stun_port":3478,"tcp_port":3479,"turn_enabled":true})");
}

}  // namespace
}  // namespace networking::turn_relay
