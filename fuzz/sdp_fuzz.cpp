// The SDP syntax check.
//
// Any text is either accepted or refused with a reason that names an existing line (or the
// whole description); an accepted text begins with "v=0" and holds only "<letter>=<value>"
// lines. Line ends do not matter: LF and CRLF, and a final line end or none, give the same
// verdict.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/text.hpp"
#include "synchronizer_node/transport_server/webrtc_sdp_check.hpp"

namespace {

using synchronizer_node::transport_server::check_sdp_syntax;

std::size_t line_count(std::string_view sdp) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < sdp.size(); ++count) {
    const std::size_t end = sdp.find('\n', at);
    at = end == std::string_view::npos ? sdp.size() : end + 1;
  }
  return count;
}

void check_reason(std::string_view sdp, const std::string& reason) {
  FUZZ_CHECK(platform::is_valid_utf8(reason), reason);
  if (!reason.starts_with("line ")) {
    FUZZ_CHECK(reason == "empty session description" || reason.starts_with("missing \""), reason);
    return;
  }
  std::size_t number = 0;
  const char* digits = reason.data() + 5;
  const auto [end, ec] = std::from_chars(digits, reason.data() + reason.size(), number);
  FUZZ_CHECK(ec == std::errc() && number >= 1 && number <= line_count(sdp), reason);
  FUZZ_CHECK(std::string_view(end, 2) == ": ", reason);
}

void check_accepted(std::string_view sdp) {
  FUZZ_CHECK(sdp.starts_with("v=0"), std::string(sdp));
  for (std::size_t at = 0; at < sdp.size();) {
    const std::size_t end = sdp.find('\n', at);
    const std::string_view line = sdp.substr(at, end - at);
    FUZZ_CHECK(line.size() >= 3 && line[0] >= 'a' && line[0] <= 'z' && line[1] == '=',
               std::string(line));
    at = end == std::string_view::npos ? sdp.size() : end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> verdict = check_sdp_syntax(sdp);
  if (verdict) {
    check_reason(sdp, *verdict);
  } else {
    check_accepted(sdp);
  }

  if (sdp.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (const char c : sdp) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    FUZZ_CHECK(check_sdp_syntax(crlf) == verdict, crlf);
  }
  if (!sdp.empty() && sdp.back() != '\n') {
    std::string ended(sdp);
    ended += '\n';
    FUZZ_CHECK(check_sdp_syntax(ended).has_value() == verdict.has_value(), ended);
  }
  return 0;
}
