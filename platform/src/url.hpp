// URL texts as shown to people.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The URL with any user information (the "user:password@" part of the authority) replaced by
// "***", so that a password given inside a URL never reaches a log line or an answer:
// "https://user:pass@host:8443/x" is shown as "https://***@host:8443/x". The authority runs
// from after "://" (or from the start of a text without a scheme) to the first "/", "?" or
// "#"; its last "@" ends the user information. Texts without user information come back
// unchanged. The text need not be a valid URL: it is never parsed further, only cut.
std::string mask_url_userinfo(std::string_view url);

}  // namespace platform
