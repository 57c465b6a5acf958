// The reader of a signalling endpoint's answer to our WebRTC offer.
//
// Compared with a plain reading of the same body: a text is accepted exactly when it is JSON
// without repeated keys holding the four keys (or an array of exactly the four values), each of
// its type; an accepted answer holds exactly those values. A refusal always says why.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/transport_hierarchy/webrtc_connect.hpp"
#include "platform/json.hpp"

namespace {

using networking::SignalingAnswer;
using platform::Json;

std::optional<std::optional<std::string>> text_or_null(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::nullopt;
  return std::optional<std::string>(value.get<std::string>());
}

std::optional<SignalingAnswer> plain_answer(std::string_view body) {
  const auto parsed = platform::parse_json(body, {.reject_duplicate_keys = true});
  if (!parsed) return std::nullopt;
  std::vector<Json> f;
  if (parsed->is_array()) {
    if (parsed->size() != 4) return std::nullopt;
    for (const Json& item : *parsed) f.push_back(item);
  } else if (parsed->is_object()) {
    for (const char* key : {"success", "sdp", "ice_candidates", "error"}) {
      const auto it = parsed->find(key);
      if (it == parsed->end()) return std::nullopt;
      f.push_back(*it);
    }
  } else {
    return std::nullopt;
  }
  if (!f[0].is_boolean() || !f[2].is_array()) return std::nullopt;
  SignalingAnswer answer;
  answer.success = f[0].get<bool>();
  const auto sdp = text_or_null(f[1]);
  const auto error = text_or_null(f[3]);
  if (!sdp || !error) return std::nullopt;
  answer.sdp = *sdp;
  answer.error = *error;
  for (const Json& item : f[2]) {
    if (!item.is_string()) return std::nullopt;
    answer.ice_candidates.push_back(item.get<std::string>());
  }
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto read = networking::read_signaling_answer(body);
  const auto expected = plain_answer(body);
  if (const auto* why = std::get_if<std::string>(&read)) {
    FUZZ_CHECK(!expected, "refused: " + *why);
    FUZZ_CHECK(!why->empty(), std::string(body));
    return 0;
  }
  FUZZ_CHECK(expected.has_value(), std::string(body));
  FUZZ_CHECK(std::get<SignalingAnswer>(read) == *expected, std::string(body));
  return 0;
}
