// The reader of signalling request bodies. The input is a Content-Type line (a first line of
// "-" stands for no header) and the body after it.
//
// The verdict agrees with a plain JSON parse of the body: 415 only for a type that is not JSON,
// 400 only for a body that is not JSON (or an array of more than five values), 422 only for
// JSON, and an accepted request holds exactly the members of the parsed body: its object form
// with all four strings and no repeated member, or its array form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "platform/json.hpp"
#include "synchronizer_node/transport_server/webrtc_signaling_request.hpp"

namespace {

namespace ts = synchronizer_node::transport_server;
using platform::Json;

void check_accepted(const ts::SignalingRequest& request, const Json& body) {
  const std::string shown = body.dump();
  Json expected_candidates = Json::array();
  for (const std::string& candidate : request.ice_candidates) expected_candidates.push_back(candidate);
  if (body.is_array()) {
    FUZZ_CHECK(body.size() == 5, shown);
    FUZZ_CHECK(body[0] == request.type && body[1] == request.session_id &&
                   body[2] == request.client_id && body[3] == request.sdp,
               shown);
    FUZZ_CHECK(body[4] == expected_candidates || (body[4].is_null() && request.ice_candidates.empty()),
               shown);
    return;
  }
  FUZZ_CHECK(body.is_object(), shown);
  FUZZ_CHECK(body.at("type") == request.type && body.at("session_id") == request.session_id &&
                 body.at("client_id") == request.client_id && body.at("sdp") == request.sdp,
             shown);
  const auto candidates = body.find("ice_candidates");
  if (candidates == body.end() || candidates->is_null()) {
    FUZZ_CHECK(request.ice_candidates.empty(), shown);
  } else {
    FUZZ_CHECK(*candidates == expected_candidates, shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view header = input.substr(0, line_end);
  const std::string_view body = input.substr(line_end + 1);
  const std::optional<std::string_view> content_type =
      header == "-" ? std::nullopt : std::optional(header);

  const auto verdict = ts::read_signaling_request(content_type, body);
  const bool json_type = content_type && ts::is_json_content_type(*content_type);
  // nlohmann's lexer ends the input at a NUL byte, which no JSON text holds unescaped.
  const Json parsed = Json::parse(body.begin(), body.end(), nullptr, false);
  const bool is_json = !parsed.is_discarded() && body.find('\0') == std::string_view::npos;

  if (const auto* refusal = std::get_if<ts::SignalingRefusal>(&verdict)) {
    const std::string shown = std::to_string(refusal->status) + " " + refusal->body;
    switch (refusal->status) {
      case 415: FUZZ_CHECK(!json_type, shown); break;
      case 413: FUZZ_CHECK(json_type && body.size() > ts::kMaxSignalingBody, shown); break;
      case 400:
        FUZZ_CHECK(json_type && (!is_json || (parsed.is_array() && parsed.size() > 5)), shown);
        break;
      case 422: FUZZ_CHECK(json_type && is_json, shown); break;
      default: FUZZ_CHECK(false, shown);
    }
    return 0;
  }
  FUZZ_CHECK(json_type && is_json, std::string(body));
  check_accepted(std::get<ts::SignalingRequest>(verdict), parsed);
  return 0;
}
