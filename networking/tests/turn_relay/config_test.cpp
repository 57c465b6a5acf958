/*
 * Checks TurnRelayConfig defaults, the round trip through to_json and turn_relay_config_from_json,
 * and the inputs the reader refuses. The reader takes either an object keyed by field name or a
 * positional array of exactly twelve values. It reports each failure through the error string it
 * is given. Realm is the only key that may be left out.
 */
#include "networking/turn_relay/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace networking::turn_relay {
namespace {

using platform::Json;

TEST(TurnRelayConfig, Defaults) {
  // A value-initialized config carries every default. default_realm() gives the same string the
  // realm field starts with, and the reader falls back to it when realm is missing.
  const TurnRelayConfig config;
  EXPECT_EQ(config.realm, "brenvoskel");
  EXPECT_EQ(default_realm(), "brenvoskel");
  EXPECT_EQ(config.optional_text, std::nullopt);
  EXPECT_EQ(config.credential_ttl_secs, 3600u);
  EXPECT_EQ(config.setting_a, 10u);
  EXPECT_EQ(config.setting_b, 10485760u);
  EXPECT_EQ(config.setting_c, 600u);
  EXPECT_EQ(config.stun_port, 3478);
  EXPECT_EQ(config.tcp_port, 3479);
  EXPECT_EQ(config.relay_port_min, 49152);
  EXPECT_EQ(config.relay_port_max, 65535);
  EXPECT_TRUE(config.enable_stun);
  EXPECT_TRUE(config.enable_turn);
}

TEST(TurnRelayConfig, JsonFormReadsBack) {
  TurnRelayConfig config;
  config.realm = "example.org";
  config.optional_text = "relay-7";
  // The largest 64-bit value, to show that the TTL survives the JSON form without narrowing.
  config.credential_ttl_secs = 18446744073709551615ull;
  // Port zero is not refused when read back.
  config.stun_port = 0;
  config.relay_port_max = 65535;
  config.enable_turn = false;
  const Json json = to_json(config);
  // There are twelve keys, one per field. optional_text is written even when absent, as null (see
  // the defaults below).
  EXPECT_EQ(json.size(), 12u);
  EXPECT_EQ(json.at("optional_text"), "relay-7");
  std::string error;
  // Comparing the whole struct shows that every field, including the changed ones, reads back.
  // error is printed only if the read fails.
  EXPECT_EQ(turn_relay_config_from_json(json, error), config) << error;

  const Json defaults = to_json(TurnRelayConfig{});
  EXPECT_TRUE(defaults.at("optional_text").is_null());
  // A null optional_text reads back as std::nullopt.
  EXPECT_EQ(turn_relay_config_from_json(defaults, error), TurnRelayConfig{}) << error;
}

TEST(TurnRelayConfig, MissingRealmIsTheDefaultAndEveryOtherKeyIsRequired) {
  Json json = to_json(TurnRelayConfig{});
  // Without realm the read still succeeds and fills in the default realm.
  json.erase("realm");
  std::string error;
  const auto read = turn_relay_config_from_json(json, error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->realm, "brenvoskel");

  const Json defaults = to_json(TurnRelayConfig{});
  // Each key other than realm is removed in turn. Every such read must fail, with a message naming
  // exactly the missing key.
  for (const auto& [key, value] : defaults.items()) {
    if (key == "realm") continue;
    Json without = defaults;
    without.erase(key);
    // The error string is reused across the loop, so it is cleared to prove that each message
    // comes from this read.
    error.clear();
    EXPECT_FALSE(turn_relay_config_from_json(without, error)) << key;
    EXPECT_EQ(error, "struct TurnRelayConfig: missing key \"" + key + "\"");
  }
}

TEST(TurnRelayConfig, RefusedValues) {
  struct Case {
    std::string_view key;
    Json value;
    std::string_view error;
  };
  // Each case puts one wrong value into an otherwise default object. 70000 and 65536 exceed a
  // 16-bit port, and -1 and 1.5 are not unsigned integers. Null is refused for realm even though a
  // missing realm is allowed.
  const Case cases[] = {
      {"stun_port", 70000u, "struct TurnRelayConfig: \"stun_port\" must be at most 65535"},
      {"relay_port_max", 65536u, "struct TurnRelayConfig: \"relay_port_max\" must be at most 65535"},
      {"tcp_port", -1, "struct TurnRelayConfig: \"tcp_port\" must be an unsigned integer"},
      {"realm", nullptr, "struct TurnRelayConfig: \"realm\" must be a string"},
      {"optional_text", 5, "struct TurnRelayConfig: \"optional_text\" must be a string"},
      {"credential_ttl_secs", 1.5,
       "struct TurnRelayConfig: \"credential_ttl_secs\" must be an unsigned integer"},
      {"enable_stun", "true", "struct TurnRelayConfig: \"enable_stun\" must be a boolean"},
  };
  for (const Case& c : cases) {
    Json json = to_json(TurnRelayConfig{});
    json[std::string(c.key)] = c.value;
    std::string error;
    EXPECT_FALSE(turn_relay_config_from_json(json, error)) << c.key;
    EXPECT_EQ(error, c.error);
  }
}

TEST(TurnRelayConfig, ArrayFormNeedsAllTwelveValues) {
  std::string error;
  // In the positional form the values go in field order. Realm is first and optional_text second
  // (null here). relay_port_max is the eighth number and enable_turn the final boolean.
  const auto read = turn_relay_config_from_json(
      *platform::parse_json(R"(["r", null, 1, 2, 3, 4, 5, 6, 7, 8, true, false])"), error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->realm, "r");
  EXPECT_EQ(read->relay_port_max, 8);
  EXPECT_FALSE(read->enable_turn);

  // Eleven values are one short. The array form has no default for any position, realm included.
  EXPECT_FALSE(turn_relay_config_from_json(
      *platform::parse_json(R"([null, 1, 2, 3, 4, 5, 6, 7, 8, true, false])"), error));
  EXPECT_EQ(error, "struct TurnRelayConfig: expected an object or an array of 12 values");
}

}  // namespace
}  // namespace networking::turn_relay
