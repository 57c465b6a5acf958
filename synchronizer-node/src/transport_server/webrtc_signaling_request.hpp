// The strict reader of POST "/signal" bodies.
//
// In this order: a Content-Type that is not JSON is refused with 415, a body over the limit
// with 413, text that is not one well-formed JSON value with 400, and JSON that does not fit
// SignalingRequest with 422, each with a plain-text reason behind a fixed prefix.
//
// The record is a JSON object with the string members "type", "session_id", "client_id" and
// "sdp" and the optional "ice_candidates" (an array of strings, or null); other members are
// skipped whatever they hold, a repeated member is refused, null is no string, and a missing
// member is named in that order. The same record may come as an array of exactly those five
// values; a longer array is refused as trailing characters, a syntax error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "synchronizer_node/transport_server/webrtc_signaling.hpp"

namespace synchronizer_node::transport_server {

inline constexpr std::size_t kMaxSignalingBody = 2 * 1024 * 1024;  // one more byte answers 413

// A body that does not become a SignalingRequest: the status and the plain-text body.
struct SignalingRefusal {
  unsigned status;
  std::string body;
};

// "application/json", or any "application/<subtype>+json", with or without parameters;
// compared without regard to letter case.
bool is_json_content_type(std::string_view content_type);

std::variant<SignalingRequest, SignalingRefusal> read_signaling_request(
    std::optional<std::string_view> content_type, std::string_view body);

}  // namespace synchronizer_node::transport_server
