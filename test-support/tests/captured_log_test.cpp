/*
 * Checks that CapturedLog rejects an unparsable filter and a second active capture, drops lines
 * below its level, and that a later capture sees only its own lines.
 */
#include "test_support/captured_log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kLogTarget = "test_support::captured_log_test";

TEST(CapturedLog, OneAtATimeAndABadFilterLeavesNoneActive) {
  // Had the failed construction left a capture on, the next line's constructor would throw.
  EXPECT_THROW(platform::log::CapturedLog("info,=warn"), std::invalid_argument);
  {
    platform::log::CapturedLog log("info");
    EXPECT_THROW(platform::log::CapturedLog("info"), std::logic_error);
    LOG_INFO("first {}", 1);
    LOG_DEBUG("filtered");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"first 1"});
  }
  // The first capture ended: another may start, and sees only its own lines.
  platform::log::CapturedLog log("debug");
  LOG_DEBUG("second");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"second"});
}

}  // namespace
