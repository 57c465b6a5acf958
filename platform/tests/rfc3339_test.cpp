#include "platform/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace platform {
namespace {

// Anchors worked out independently (Unix time of the UTC calendar instants).
constexpr std::int64_t k2026_04_17T09_30_12 = 1776418212;
constexpr std::int64_t kYear0Start = -62167219200;
constexpr std::int64_t kYear9999End = 253402300799;

TEST(Rfc3339Format, UsesTheFewestOfZeroThreeSixOrNineFractionDigits) {
  struct Case {
    UtcTime time;
    const char* expected;
  };
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{k2026_04_17T09_30_12, 0}, "2026-04-17T09:30:12Z"},
      {{k2026_04_17T09_30_12, 345'000'000}, "2026-04-17T09:30:12.345Z"},
      {{k2026_04_17T09_30_12, 345'600'000}, "2026-04-17T09:30:12.345600Z"},
      {{k2026_04_17T09_30_12, 345'678'000}, "2026-04-17T09:30:12.345678Z"},
      {{k2026_04_17T09_30_12, 345'678'901}, "2026-04-17T09:30:12.345678901Z"},
      {{k2026_04_17T09_30_12, 1}, "2026-04-17T09:30:12.000000001Z"},
      {{-1, 999'000'000}, "1969-12-31T23:59:59.999Z"},
      {{kYear0Start, 0}, "0000-01-01T00:00:00Z"},
      {{kYear9999End, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{kYear0Start - 1, 0}, "-0001-12-31T23:59:59Z"},
      {{kYear9999End + 1, 0}, "+10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.time), c.expected);
  }
}

TEST(Rfc3339Format, FixedDigitsTruncate) {
  const UtcTime time{k2026_04_17T09_30_12, 345'678'901};
  EXPECT_EQ(format_rfc3339_fixed(time, 6), "2026-04-17T09:30:12.345678Z");
  EXPECT_EQ(format_rfc3339_fixed(time, 0), "2026-04-17T09:30:12Z");
  EXPECT_EQ(format_rfc3339_fixed({k2026_04_17T09_30_12, 0}, 6), "2026-04-17T09:30:12.000000Z");
  EXPECT_EQ(format_rfc3339_fixed({0, 999'999'999}, 3), "1970-01-01T00:00:00.999Z");
}

TEST(Rfc3339Parse, ReadsAnyOffsetIntoUtc) {
  struct Case {
    const char* text;
    const char* utc;
  };
  const Case cases[] = {
      {"2026-04-17T09:30:12Z", "2026-04-17T09:30:12Z"},
      {"2026-04-17t09:30:12z", "2026-04-17T09:30:12Z"},
      {"2026-04-17T10:30:12+01:00", "2026-04-17T09:30:12Z"},
      {"2026-04-17T04:00:12-05:30", "2026-04-17T09:30:12Z"},
      {"2026-04-17T09:30:12+00:00", "2026-04-17T09:30:12Z"},
      {"2026-04-17T09:30:12-00:00", "2026-04-17T09:30:12Z"},
      {"2026-04-18T00:30:12+15:00", "2026-04-17T09:30:12Z"},
      {"2026-04-16T23:59:59-23:59", "2026-04-17T23:58:59Z"},
      {"2026-04-17T09:30:12.5Z", "2026-04-17T09:30:12.500Z"},
      {"2026-04-17T09:30:12.345678Z", "2026-04-17T09:30:12.345678Z"},
      {"2026-04-17T09:30:12.000000001Z", "2026-04-17T09:30:12.000000001Z"},
      {"2026-04-17T09:30:12.000Z", "2026-04-17T09:30:12Z"},
      // Past nine digits the fraction is truncated.
      {"2026-04-17T09:30:12.1234567899999Z", "2026-04-17T09:30:12.123456789Z"},
      // A leap second counts as the first second of the next minute.
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60.25Z", "2017-01-01T00:00:00.250Z"},
      {"2017-01-01T05:29:60+05:30", "2017-01-01T00:00:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {"0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:30:00+00:30", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    const auto time = parse_rfc3339(c.text);
    ASSERT_TRUE(time) << c.text;
    EXPECT_EQ(format_rfc3339(*time), c.utc) << c.text;
  }
  EXPECT_EQ(parse_rfc3339("2026-04-17T09:30:12.345Z"),
            (UtcTime{k2026_04_17T09_30_12, 345'000'000}));
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.25Z"), (UtcTime{-1, 250'000'000}));
}

TEST(Rfc3339Parse, RefusesWhatTheGrammarOrCalendarRefuses) {
  const char* texts[] = {
      "",
      "2026-04-17",
      "2026-04-17T09:30:12",    // no offset
      "2026-04-17 09:30:12Z",   // space for T
      "2026-04-17T09:30Z",      // no seconds
      "2026-04-17T09:30:12.Z",  // empty fraction
      "2026-04-17T09:30:12,5Z",
      "2026-04-17T09:30:12+0100",
      "2026-04-17T09:30:12+01",
      "2026-04-17T09:30:12+24:00",
      "2026-04-17T09:30:12+01:60",
      "2026-04-17T09:30:12Z ",
      "2026-04-17T09:30:12ZZ",
      "2026-4-17T09:30:12Z",
      "+2026-04-17T09:30:12Z",
      "20260-04-17T09:30:12Z",
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-04-00T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-01-32T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2026-04-17T24:00:00Z",
      "2026-04-17T09:60:00Z",
      "2026-04-17T09:30:61Z",
      "2026-04-17T0a:30:12Z",
      "0000-01-01T00:00:00+00:01",  // before year 0000 in UTC
      "9999-12-31T23:59:59-00:01",  // after year 9999 in UTC
      "9999-12-31T23:59:60Z",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(Rfc3339TimePoint, ConvertsBothWays) {
  using namespace std::chrono;
  const system_clock::time_point anchor =
      system_clock::time_point(seconds(k2026_04_17T09_30_12)) + nanoseconds(345'678'901);
  EXPECT_EQ(utc_time_from(anchor), (UtcTime{k2026_04_17T09_30_12, 345'678'901}));
  EXPECT_EQ(to_time_point(utc_time_from(anchor)), anchor);
  EXPECT_EQ(format_rfc3339(anchor), "2026-04-17T09:30:12.345678901Z");

  // Before 1970 the nanoseconds still count forward from the whole second.
  const system_clock::time_point before = system_clock::time_point() - nanoseconds(1);
  EXPECT_EQ(utc_time_from(before), (UtcTime{-1, 999'999'999}));
  EXPECT_EQ(to_time_point(UtcTime{-1, 999'999'999}), before);

  // Years the clock cannot hold end at its first or last time point.
  EXPECT_EQ(to_time_point(UtcTime{kYear9999End, 0}), system_clock::time_point::max());
  EXPECT_EQ(to_time_point(UtcTime{kYear0Start, 0}), system_clock::time_point::min());

  // The clock's own first and last time points (1677 and 2262).
  EXPECT_EQ(utc_time_from(system_clock::time_point::min()), (UtcTime{-9'223'372'037, 145'224'192}));
  EXPECT_EQ(utc_time_from(system_clock::time_point::max()), (UtcTime{9'223'372'036, 854'775'807}));
}

}  // namespace
}  // namespace platform
