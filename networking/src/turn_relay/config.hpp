// The settings of a validator's TURN/STUN relay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace networking::turn_relay {

// The realm a configuration without one gets.
std::string default_realm();

struct TurnRelayConfig {
  // Copied into every credential; clients use it for the long-term credential mechanism.
  std::string realm = default_realm();
  // Read only by the serving side.
  std::optional<std::string> optional_text;
  // Lifetime of an issued credential.
  std::uint64_t credential_ttl_secs = 3600;
  // Read only by the serving side.
  std::uint64_t setting_a = 10;
  std::uint64_t setting_b = 10 * 1024 * 1024;
  std::uint64_t setting_c = 600;
  // Port of the STUN URL and of the TURN-over-UDP URL.
  std::uint16_t stun_port = 3478;
  // Port of the TURN-over-TCP URL.
  std::uint16_t tcp_port = 3479;
  // The range relay ports are handed from.
  std::uint16_t relay_port_min = 49152;
  std::uint16_t relay_port_max = 65535;
  // Offer the STUN URL.
  bool enable_stun = true;
  // Offer TURN URLs and credentials.
  bool enable_turn = true;

  friend bool operator==(const TurnRelayConfig&, const TurnRelayConfig&) = default;
};

// The JSON form: an object keyed by field name ("optional_text" is a string or null).
platform::Json to_json(const TurnRelayConfig& config);

// Reads the JSON form. Every key is required except "realm", which defaults to
// default_realm(); ports must be at most 65535; other keys are ignored. The record may also
// come as an array of all twelve values in field order. On failure returns nothing and sets
// `error` ("struct TurnRelayConfig: \"stun_port\" must be at most 65535").
std::optional<TurnRelayConfig> turn_relay_config_from_json(const platform::Json& value,
                                                           std::string& error);

}  // namespace networking::turn_relay
