// Instants as RFC 3339 texts: written in UTC with "Z", read with any offset.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An instant as seconds since 1970-01-01T00:00:00Z (leap seconds not counted, as in Unix
// time) and the nanoseconds within that second. Covers years 0000 to 9999 and beyond, which
// std::chrono::system_clock (nanosecond ticks, about 1678 to 2262) does not.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999'999'999

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

UtcTime utc_time_from(std::chrono::system_clock::time_point time);
// Instants outside the clock's range become its first or last time point.
std::chrono::system_clock::time_point to_time_point(UtcTime time);

// Reads the date-time of RFC 3339 (section 5.6): "T" or "t" between date and time, "Z", "z" or
// a numeric offset +hh:mm / -hh:mm; days checked against their month and leap years. A
// fraction may have any number of digits; those past the ninth are dropped (truncated). Second
// 60, a leap second, is accepted and counts as second 0 of the next minute, since UtcTime has
// no room for it. Refused: a space for "T", a missing offset, and texts whose instant falls
// outside years 0000 to 9999 in UTC.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// "2026-04-17T09:30:12Z", with 3, 6 or 9 fraction digits when the nanoseconds need them:
// the fewest that show the value exactly (12.345Z, 12.345678Z, 12.345678901Z).
std::string format_rfc3339(UtcTime time);
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// The longest text format_rfc3339 writes (a year of twelve digits with its sign, nine fraction
// digits); years 0000 to 9999 take at most 30.
inline constexpr std::size_t kRfc3339MaxLength = 48;
// Writes format_rfc3339(time) at `out`, which has room for kRfc3339MaxLength characters, and
// returns the end of the text: no allocation.
char* format_rfc3339_to(char* out, UtcTime time);

// Always fraction_digits (0 to 9) digits, truncated: 6 gives "2026-04-17T09:30:12.345678Z".
std::string format_rfc3339_fixed(UtcTime time, int fraction_digits);

}  // namespace platform
