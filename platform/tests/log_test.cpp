#include "platform/log.hpp"
#include "test_support/captured_log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace {

constexpr std::string_view kLogTarget = "platform::log_test";

using platform::log::Level;

namespace other_module {
constexpr std::string_view kLogTarget = "platform::other";
void warn(int n) { LOG_WARN("other {}", n); }
}  // namespace other_module

void debug_line(int n) { LOG_DEBUG("debug {}", n); }

TEST(Macros, WriteWithTargetLevelAndLine) {
  platform::log::CapturedLog log("platform::log_test=info,platform::other=warn");
  const int line = __LINE__ + 1;
  LOG_INFO("hello {} {}", "world", 42);
  LOG_DEBUG("not written");
  other_module::warn(7);
  LOG_ERROR("bell\a and newline\n");

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3U);
  const std::regex layout(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO ThreadId\((\d{2,})\) (\d+): hello world 42)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, layout)) << lines[0];
  EXPECT_EQ(std::stoul(match[1]), platform::log::thread_number());
  EXPECT_EQ(std::stoi(match[2]), line);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"hello world 42", "other 7",
                                                       "bell\\x07 and newline\\n"}));
  EXPECT_EQ(log.untimed_lines()[1].substr(0, 5), " WARN");
}

TEST(Macros, FilteredStatementEvaluatesNoArgument) {
  platform::log::CapturedLog log("info");
  int evaluated = 0;
  const auto count = [&] { return ++evaluated; };
  LOG_DEBUG("{}", count());
  LOG_TRACE("{}", count());
  LOG_INFO("{}", count());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"1"});
}

TEST(Macros, ReinstalledFilterReachesCachedCallSites) {
  {
    platform::log::CapturedLog log("info");
    debug_line(1);
    EXPECT_TRUE(log.lines().empty());
  }
  {
    platform::log::CapturedLog log("platform::log_test=debug");
    debug_line(2);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"debug 2"});
  }
  {
    platform::log::CapturedLog log("platform::log_test=info,debug");
    debug_line(3);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(WriteRecord, UsesTheFilter) {
  platform::log::CapturedLog log("gst=warn");
  platform::log::write_record("gst::webrtc", Level::Warn, 12, "from a library");
  platform::log::write_record("gst::webrtc", Level::Info, 13, "too verbose");
  platform::log::write_record("curl", Level::Error, 14, "not covered");
  EXPECT_EQ(log.untimed_lines().size(), 1U);
  EXPECT_NE(log.untimed_lines().at(0).find(" 12: from a library"), std::string::npos);
}

// Lines go to standard output whole, so threads never split each other's lines.
TEST(Output, LinesOfManyThreadsStayWhole) {
  std::vector<std::string> notices;
  platform::log::install({platform::log::parse_filter("info", notices), false});
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOG_INFO("thread {} line {} {}", t, i, std::string(300, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  platform::log::flush();
  const std::string output = testing::internal::GetCapturedStdout();
  platform::log::install({platform::log::parse_filter("error", notices), false});

  const std::regex whole(
      R"(\S+Z  INFO ThreadId\(\d{2,}\) \d+: thread [0-3] line \d+ x{300})");
  std::size_t count = 0;
  for (std::size_t start = 0; start < output.size(); ++count) {
    const std::size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = output.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    start = end + 1;
  }
  EXPECT_EQ(count, 800U);
}

// While nobody reads the output, a thread that logs goes on until the queue holds its budget,
// then waits; once the output is read again, every line comes out, in order.
TEST(Output, AStalledReaderHoldsTheLoggerAtTheBudgetAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::size_t pipe_bytes = static_cast<std::size_t>(::fcntl(fds[0], F_GETPIPE_SZ));
  std::vector<std::string> notices;
  platform::log::install({platform::log::parse_filter("info", notices), false, fds[1]});

  constexpr std::size_t kLines = 20000;            // about 20 MiB: more than budget and pipe
  const std::string filler(1000, 'x');
  std::atomic<std::size_t> logged{0};
  std::thread logger([&] {
    for (std::size_t i = 0; i < kLines; ++i) {
      LOG_INFO("line {} {}", i, filler);
      logged.store(i + 1);
    }
  });
  // Each line is between 1000 and 1100 bytes; the queue takes its budget's worth, the pipe a
  // little more, and then the logger waits.
  const std::size_t line_bytes = 1100;
  const std::size_t most = (platform::log::kLogQueueBudget + pipe_bytes) / 1000 + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (logged.load() * line_bytes < platform::log::kLogQueueBudget &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_LE(logged.load(), most) << "the logger went past the budget while nobody read";

  std::string output;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  });
  logger.join();
  platform::log::flush();
  platform::log::install({platform::log::parse_filter("error", notices), false});
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::size_t next = 0;
  for (std::size_t start = 0; start < output.size(); ++next) {
    const std::size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string expected = ": line " + std::to_string(next) + " ";
    ASSERT_NE(output.find(expected, start), std::string::npos);
    ASSERT_LT(output.find(expected, start), end) << "line " << next << " out of order";
    start = end + 1;
  }
  EXPECT_EQ(next, kLines);
}

}  // namespace
