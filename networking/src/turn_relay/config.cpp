/*
 * Converts TurnRelayConfig to and from JSON with the platform json_record helpers. to_json writes
 * every field under the names in kKeys. turn_relay_config_from_json reads the same object, where
 * "realm" may be absent and keeps its default-constructed value. "optional_text" may be null. On
 * the first helper failure, that helper leaves its message in `error` and nothing is returned.
 * Fields are reached by index into kKeys, so the key order, the offsets 2, 6 and 10, and the
 * pointer tables must change together.
 */
#include "networking/turn_relay/config.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/json_record.hpp"

namespace networking::turn_relay {

namespace {

using platform::Json;
namespace record = platform::json_record;

// Prefixes every error message, for example "struct TurnRelayConfig: \"tcp_port\" must be at most
// 65535".
constexpr std::string_view kRecord = "struct TurnRelayConfig";
// In field order; "realm" first, so the rest is the same span with or without it.
constexpr std::array<std::string_view, 12> kKeys = {
    "realm",     "optional_text", "credential_ttl_secs", "setting_a",
    "setting_b", "setting_c",     "stun_port",           "tcp_port",
    "relay_port_min", "relay_port_max", "enable_stun",    "enable_turn"};

// Range check on top of the unsigned check: 65535 is accepted, while 65536 sets the error and
// returns nothing.
std::optional<std::uint16_t> port(const Json& value, std::string_view key, std::string& error) {
  const auto number = record::unsigned_integer(value, kRecord, key, error);
  if (!number) return std::nullopt;
  if (*number > std::numeric_limits<std::uint16_t>::max()) {
    error = fmt::format("{}: \"{}\" must be at most 65535", kRecord, key);
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*number);
}

}  // namespace

std::string default_realm() { return "brenvoskel"; }

Json to_json(const TurnRelayConfig& config) {
  return Json{
      {"realm", config.realm},
      {"optional_text", config.optional_text ? Json(*config.optional_text) : Json(nullptr)},
      {"credential_ttl_secs", config.credential_ttl_secs},
      {"setting_a", config.setting_a},
      {"setting_b", config.setting_b},
      {"setting_c", config.setting_c},
      {"stun_port", config.stun_port},
      {"tcp_port", config.tcp_port},
      {"relay_port_min", config.relay_port_min},
      {"relay_port_max", config.relay_port_max},
      {"enable_stun", config.enable_stun},
      {"enable_turn", config.enable_turn},
  };
}

std::optional<TurnRelayConfig> turn_relay_config_from_json(const Json& value, std::string& error) {
  TurnRelayConfig config;
  // A non-object is given the full key list, so record::fields reports it.
  const bool realm_missing = value.is_object() && !value.contains(kKeys[0]);
  const std::span<const std::string_view> keys =
      realm_missing ? std::span(kKeys).subspan(1) : std::span(kKeys);
  const auto found = record::fields(value, kRecord, keys, error);
  if (!found) return std::nullopt;
  // f[i] is the value of kKeys[i]; f[0] is unused when the realm is missing.
  std::array<const Json*, kKeys.size()> f{};
  // With the realm missing, the 11 found values land in f[1] to f[11], keeping each index equal to
  // its kKeys index.
  std::copy(found->begin(), found->end(), f.begin() + (realm_missing ? 1 : 0));

  if (!realm_missing) {
    auto realm = record::text(*f[0], kRecord, kKeys[0], error);
    if (!realm) return std::nullopt;
    config.realm = std::move(*realm);
  }
  // A null optional_text leaves the field unset, matching how to_json writes an absent one.
  if (!f[1]->is_null()) {
    auto text = record::text(*f[1], kRecord, kKeys[1], error);
    if (!text) return std::nullopt;
    config.optional_text = std::move(*text);
  }
  // These four pointers follow kKeys[2] to kKeys[5] in order; the ports follow kKeys[6] to
  // kKeys[9], and the flags kKeys[10] and kKeys[11].
  std::uint64_t* const numbers[] = {&config.credential_ttl_secs, &config.setting_a,
                                    &config.setting_b, &config.setting_c};
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    const auto number = record::unsigned_integer(*f[2 + i], kRecord, kKeys[2 + i], error);
    if (!number) return std::nullopt;
    *numbers[i] = *number;
  }
  std::uint16_t* const ports[] = {&config.stun_port, &config.tcp_port, &config.relay_port_min,
                                  &config.relay_port_max};
  for (std::size_t i = 0; i < std::size(ports); ++i) {
    const auto number = port(*f[6 + i], kKeys[6 + i], error);
    if (!number) return std::nullopt;
    *ports[i] = *number;
  }
  bool* const flags[] = {&config.enable_stun, &config.enable_turn};
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    const auto flag = record::boolean(*f[10 + i], kRecord, kKeys[10 + i], error);
    if (!flag) return std::nullopt;
    *flags[i] = *flag;
  }
  return config;
}

}  // namespace networking::turn_relay
