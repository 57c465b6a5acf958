/*
 * Checks how error_report lays out an Error with no, one or several causes, including multi-line
 * causes and two-digit numbering, and that fatal prints its message and aborts.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

struct ReportCase {
  const char* name;
  platform::Error error;
  const char* report;
};

TEST(ErrorReport, Layouts) {
  // A single cause is printed unnumbered. Two or more are numbered from 0, and a cause's
  // continuation lines are indented to start under the text after its number.
  const ReportCase cases[] = {
      {"no cause", platform::Error("Address already in use"), "Address already in use"},
      {"one cause", platform::Error("failed to bind", {"Address already in use (os error 98)"}),
       "failed to bind\n\nCaused by:\n    Address already in use (os error 98)"},
      {"two causes", platform::Error("outer", {"middle", "inner"}),
       "outer\n\nCaused by:\n    0: middle\n    1: inner"},
      {"multi-line single cause", platform::Error("outer", {"first\nsecond"}),
       "outer\n\nCaused by:\n    first\n    second"},
      {"multi-line numbered causes", platform::Error("outer", {"a\nb\nc", "d"}),
       "outer\n\nCaused by:\n    0: a\n       b\n       c\n    1: d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::error_report(c.error), c.report) << c.name;
  }
}

TEST(ErrorReport, NumbersStayRightAlignedPastNine) {
  // Eleven causes give indexes 0 to 10, so the numbers are right-aligned to two digits: "    9:"
  // sits above "   10:".
  std::vector<std::string> causes(11, "x");
  const std::string report = platform::error_report(platform::Error("outer", causes));
  EXPECT_NE(report.find("\n    9: x\n   10: x"), std::string::npos) << report;
}

TEST(FatalDeathTest, WritesTheMessageToStandardErrorAndAborts) {
  // The anchors make the message plus one newline the whole of standard error, and the death must
  // come from SIGABRT.
  EXPECT_EXIT(platform::fatal("signature operation failed"), ::testing::KilledBySignal(SIGABRT),
              "^signature operation failed\n$");
}

}  // namespace
