// Byte-level text helpers: UTF-8 checks and cuts, debug quoting, URL path segments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// One step of UTF-8 decoding at the front of a non-empty text. A well-formed character gives
// its length and valid; otherwise length is that of the maximal ill-formed subpart (at least 1),
// so a caller that replaces each such part with U+FFFD follows Unicode's recommended practice.
struct Utf8Step {
  std::size_t length;
  bool valid;
};
Utf8Step next_utf8_step(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The first max_bytes bytes of text (all of it when shorter), moved back to the start of a
// character that the cut would split. Never fails: bytes that are not well-formed UTF-8 are
// cut where the byte count falls.
std::string_view cut_utf8_prefix(std::string_view text, std::size_t max_bytes);

// The text in double quotes with backslash escapes, as debug output shows it: \" \\ \n \r \t
// \0, other control characters (U+0000 to U+001F, U+007F, U+0080 to U+009F) as \u{1b}
// (lower-case hex, no leading zeros), bytes that are not well-formed UTF-8 as \x80; everything
// else as it stands.
std::string debug_quote(std::string_view text);

// One URL path segment: every byte but the unreserved A-Z a-z 0-9 - . _ ~ as %XX (upper-case
// hex). The whole segments "." and ".." come out as %2E and %2E%2E, so a segment can never act
// as a dot segment and climb the path.
std::string percent_encode_path_segment(std::string_view segment);

}  // namespace platform
