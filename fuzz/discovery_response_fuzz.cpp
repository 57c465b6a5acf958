// The decoder of the discovery gateway's validator list.
//
// Compared with a plain reading of the same body: a text is accepted exactly when it is JSON
// without repeated keys, its records come as objects with every key or as arrays of exactly
// their values, and every value has its type; an accepted answer holds exactly those values.
// A refusal always says why.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json_fields.hpp"
#include "networking/discovery_client.hpp"
#include "platform/json.hpp"
#include "platform/rfc3339.hpp"

namespace {

using networking::DiscoveryResponse;
using networking::ValidatorEndpoint;
using platform::Json;

// Gives the array's items as strings; an empty array gives an empty list, and anything but an
// array of strings gives nullopt.
std::optional<std::vector<std::string>> strings(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Reads peer_id, endpoints, region and score by key or, from a four-item array, by that position;
// score takes any JSON number, integer or float, as a double.
std::optional<ValidatorEndpoint> plain_endpoint(const Json& value) {
  const auto f = fuzz::json_fields(value, {"peer_id", "endpoints", "region", "score"});
  if (!f || !(*f)[0].is_string() || !(*f)[2].is_string() || !(*f)[3].is_number()) {
    return std::nullopt;
  }
  auto endpoints = strings((*f)[1]);
  if (!endpoints) return std::nullopt;
  return ValidatorEndpoint{(*f)[0].get<std::string>(), std::move(*endpoints),
                           (*f)[2].get<std::string>(), (*f)[3].get<double>()};
}

std::optional<DiscoveryResponse> plain_response(std::string_view body) {
  // Duplicate keys are refused here, so the oracle accepts only texts that repeat no key.
  const auto parsed = platform::parse_json(body, {.reject_duplicate_keys = true});
  if (!parsed) return std::nullopt;
  const auto f =
      fuzz::json_fields(*parsed, {"validators", "regions", "last_updated", "total_validators"});
  // The type of total_validators is not checked here; the branch at the end of this function
  // decides it.
  if (!f || !(*f)[0].is_array() || !(*f)[1].is_object() || !(*f)[2].is_string()) {
    return std::nullopt;
  }
  DiscoveryResponse response;
  // One bad record refuses the whole body, and an empty array gives no validators.
  for (const Json& item : (*f)[0]) {
    auto endpoint = plain_endpoint(item);
    if (!endpoint) return std::nullopt;
    response.validators.push_back(std::move(*endpoint));
  }
  // Every region must map to an array of strings; an empty object gives an empty map.
  for (const auto& [name, members] : (*f)[1].items()) {
    auto list = strings(members);
    if (!list) return std::nullopt;
    response.regions[name] = std::move(*list);
  }
  // The time must read as RFC 3339, and the decoder's value must later compare equal to this one.
  const auto updated = platform::parse_rfc3339((*f)[2].get<std::string>());
  if (!updated) return std::nullopt;
  response.last_updated = *updated;
  const Json& total = (*f)[3];
  // An unsigned integer is taken as the count; of signed integers only zero passes, leaving
  // total_validators as DiscoveryResponse's default, while floats such as 3.0 and negatives such
  // as -1 refuse.
  if (total.is_number_unsigned()) {
    response.total_validators = total.get<std::uint64_t>();
  } else if (!(total.is_number_integer() && total.get<std::int64_t>() == 0)) {  // "-0"
    return std::nullopt;
  }
  return response;
}

}  // namespace

// The decoder and the oracle read the same body: a refusal by the decoder must match a refusal by
// the oracle and carry a non-empty error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto decoded = networking::parse_discovery_response(body, error);
  const auto expected = plain_response(body);
  if (!decoded) {
    FUZZ_CHECK(!expected, "refused: " + error);
    FUZZ_CHECK(!error.empty(), std::string(body));
    return 0;
  }
  // An accepted body must be accepted by the oracle too, with every field equal.
  FUZZ_CHECK(expected.has_value(), std::string(body));
  FUZZ_CHECK(decoded->validators == expected->validators, std::string(body));
  FUZZ_CHECK(decoded->regions == expected->regions, std::string(body));
  FUZZ_CHECK(decoded->last_updated == expected->last_updated, std::string(body));
  FUZZ_CHECK(decoded->total_validators == expected->total_validators, std::string(body));
  return 0;
}
