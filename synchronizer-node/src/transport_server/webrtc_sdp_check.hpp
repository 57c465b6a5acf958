// Syntax check of session descriptions (SDP) before the WebRTC stack sees them.
//
// GStreamer's SDP parser accepts almost any text (it reads "hello" as a description with no
// media), so offers are checked against the SDP grammar first: one "<letter>=<value>" record per
// line (CRLF, or a bare LF), the session-level records in their fixed order ("v=0" first, then
// "o=", "s=", at least one "t="), then media sections that each begin with "m=", and the fields
// of v, o, c, b, t, m and a records. Only the syntax is checked; what the stack makes of a
// well-formed description is its own business.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace synchronizer_node::transport_server {

// Nothing when `sdp` is a well-formed session description; otherwise why not, naming the line
// ("line 3: malformed \"t=\" record").
std::optional<std::string> check_sdp_syntax(std::string_view sdp);

}  // namespace synchronizer_node::transport_server
