#include "platform/record_time.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(RecordTime, MadeOnlyForYears0000To9999WithNanosecondsBelowOneSecond) {
  struct Case {
    UtcTime time;
    bool accepted;
  };
  const Case cases[] = {
      {{RecordTime::kFirstSecond, 0}, true},                // 0000-01-01T00:00:00Z
      {{RecordTime::kLastSecond, 999'999'999}, true},       // 9999-12-31T23:59:59.999999999Z
      {{0, 0}, true},
      {{RecordTime::kFirstSecond - 1, 999'999'999}, false},  // year -1
      {{RecordTime::kLastSecond + 1, 0}, false},             // year 10000
      {{0, 1'000'000'000}, false},
      {{0, 0xFFFFFFFF}, false},
  };
  for (const auto& c : cases) {
    const auto time = RecordTime::from(c.time);
    EXPECT_EQ(time.has_value(), c.accepted) << c.time.seconds << " " << c.time.nanos;
    if (time) {
      EXPECT_EQ(time->utc(), c.time);
    }
  }
  EXPECT_EQ(RecordTime::from({RecordTime::kFirstSecond, 0})->to_string(), "0000-01-01T00:00:00Z");
  EXPECT_EQ(RecordTime::from({RecordTime::kLastSecond, 999'999'999})->to_string(),
            "9999-12-31T23:59:59.999999999Z");
}

TEST(RecordTime, TextLengthIsThatOfTheTextWithoutWritingIt) {
  const std::uint32_t nanos[] = {0, 1, 10, 999, 1'000, 1'001, 250'000, 1'000'000, 500'000'000,
                                 999'999'999, 999'000'000, 999'999'000};
  for (const std::uint32_t n : nanos) {
    const auto time = *RecordTime::from({1'700'000'000, n});
    EXPECT_EQ(time.text_length(), time.to_string().size()) << n;
    char text[RecordTime::kMaxTextLength];
    EXPECT_EQ(std::string(text, time.write_text(text)), time.to_string());
  }
}

TEST(RecordTime, TheClockGivesTheSameInstant) {
  using namespace std::chrono;
  const auto point = system_clock::time_point(nanoseconds(1'700'000'000'123'456'789));
  EXPECT_EQ(RecordTime::from_clock(point).utc(), (UtcTime{1'700'000'000, 123'456'789}));
  EXPECT_EQ(RecordTime::from_clock(system_clock::time_point::min()).utc().seconds, -9223372037);
  EXPECT_GE(RecordTime::now().utc().seconds, 1'700'000'000);
  EXPECT_EQ(RecordTime().to_string(), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace platform
