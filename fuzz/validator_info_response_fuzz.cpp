// The decoder of a validator's information answer, and the binding's JSON form beside it.
//
// Compared with a plain reading of the same body: a text is accepted exactly when it is JSON
// without repeated keys, both records come as objects with every key or as arrays of exactly
// their values, every value has its type, the validator id is not empty, the peer id reads and
// the key is empty or 64 hex digits; an accepted answer holds exactly those values. A refusal
// always says why. A binding that reads writes back to JSON that reads as the same binding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json_fields.hpp"
#include "networking/libp2p/peer_id.hpp"
#include "networking/peer_validator_mapping.hpp"
#include "platform/json.hpp"

namespace {

using networking::ValidatorInfoData;
using networking::ValidatorInfoResponse;
using platform::Json;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<ValidatorInfoData> plain_data(const Json& value) {
  const auto f = fuzz::json_fields(value, {"validator_id", "voter_id", "peer_id", "public_key"});
  if (!f) return std::nullopt;
  for (const Json& item : *f) {
    if (!item.is_string()) return std::nullopt;
  }
  ValidatorInfoData data;
  data.validator_id = (*f)[0].get<std::string>();
  data.voter_id = (*f)[1].get<std::string>();
  if (data.validator_id.empty()) return std::nullopt;
  std::string error;
  const auto peer = networking::libp2p::PeerId::parse((*f)[2].get<std::string>(), error);
  if (!peer) return std::nullopt;
  data.peer_id = peer->to_base58();
  const std::string key = (*f)[3].get<std::string>();
  if (!key.empty()) {
    if (key.size() != 64) return std::nullopt;
    platform::Ed25519PublicKey bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const int high = hex_digit(key[2 * i]);
      const int low = hex_digit(key[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    data.public_key = bytes;
  }
  return data;
}

std::optional<ValidatorInfoResponse> plain_response(const std::optional<Json>& parsed) {
  if (!parsed) return std::nullopt;
  const auto f = fuzz::json_fields(*parsed, {"success", "data", "error"});
  if (!f || !(*f)[0].is_boolean()) return std::nullopt;
  ValidatorInfoResponse response;
  response.success = (*f)[0].get<bool>();
  if (!(*f)[1].is_null()) {
    response.data = plain_data((*f)[1]);
    if (!response.data) return std::nullopt;
  }
  if (!(*f)[2].is_null()) {
    if (!(*f)[2].is_string()) return std::nullopt;
    response.error = (*f)[2].get<std::string>();
  }
  return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::parse_json(body, {.reject_duplicate_keys = true});
  std::string error;
  const auto decoded = networking::parse_validator_info_response(body, error);
  const auto expected = plain_response(parsed);
  if (!decoded) {
    FUZZ_CHECK(!expected, "refused: " + error);
    FUZZ_CHECK(!error.empty(), std::string(body));
  } else {
    FUZZ_CHECK(expected.has_value(), std::string(body));
    FUZZ_CHECK(*decoded == *expected, std::string(body));
  }

  if (!parsed) return 0;
  std::string binding_error;
  const auto binding = networking::validator_identity_binding_from_json(*parsed, binding_error);
  if (!binding) {
    FUZZ_CHECK(!binding_error.empty(), std::string(body));
    return 0;
  }
  const Json written = networking::validator_identity_binding_to_json(*binding);
  const auto again = networking::validator_identity_binding_from_json(written, binding_error);
  FUZZ_CHECK(again.has_value(), binding_error);
  FUZZ_CHECK(*again == *binding, platform::write_json(written));
  return 0;
}
