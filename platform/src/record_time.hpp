// The instant that binary records carry: a UtcTime that always has an RFC 3339 text.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/rfc3339.hpp"

namespace platform {

// An instant of years 0000 to 9999 UTC with nanoseconds below 10^9. Every such instant has an
// RFC 3339 text that parse_rfc3339 reads back as itself, so a record holding one always
// encodes, and its encoding always decodes. Instants outside that range cannot be made: from()
// refuses them, the clock never gives one, and the record reader refuses their texts.
class RecordTime {
 public:
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z in Unix seconds.
  static constexpr std::int64_t kFirstSecond = -62167219200;
  static constexpr std::int64_t kLastSecond = 253402300799;

  // 1970-01-01T00:00:00Z.
  constexpr RecordTime() noexcept = default;

  // The system clock now.
  static RecordTime now() noexcept { return from_clock(std::chrono::system_clock::now()); }
  // Any time point of the system clock (about 1677 to 2262) lies inside the range.
  static RecordTime from_clock(std::chrono::system_clock::time_point time) noexcept {
    return RecordTime(utc_time_from(time));
  }
  // The instant, or nothing when it lies outside years 0000 to 9999 or its nanoseconds are
  // 10^9 or more.
  static constexpr std::optional<RecordTime> from(UtcTime time) noexcept {
    if (time.seconds < kFirstSecond || time.seconds > kLastSecond || time.nanos >= 1'000'000'000) {
      return std::nullopt;
    }
    return RecordTime(time);
  }

  constexpr const UtcTime& utc() const noexcept { return time_; }

  // The length of to_string() without writing it: 20 characters ("2024-01-02T03:04:05Z"), plus
  // 4, 7 or 10 for a fraction of 3, 6 or 9 digits.
  constexpr std::size_t text_length() const noexcept {
    if (time_.nanos == 0) return 20;
    if (time_.nanos % 1'000'000 == 0) return 24;
    if (time_.nanos % 1'000 == 0) return 27;
    return 30;
  }
  // Writes to_string() at `out`, which has room for kMaxTextLength characters; returns the end.
  char* write_text(char* out) const noexcept { return format_rfc3339_to(out, time_); }
  static constexpr std::size_t kMaxTextLength = 30;

  // UTC with "Z" and the fewest of 0, 3, 6 or 9 fraction digits that show the instant exactly.
  std::string to_string() const { return format_rfc3339(time_); }

  friend constexpr auto operator<=>(const RecordTime&, const RecordTime&) = default;

 private:
  explicit constexpr RecordTime(UtcTime time) noexcept : time_(time) {}

  UtcTime time_;
};

}  // namespace platform
