#include "platform/log.hpp"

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

std::string text_of(const fmt::memory_buffer& buffer) { return {buffer.data(), buffer.size()}; }

TEST(ParseDirective, Forms) {
  struct Case {
    std::string_view piece;
    std::optional<platform::log::Directive> directive;
    std::string_view reason_part;  // when it does not parse
  };
  const Case cases[] = {
      {"warn", platform::log::Directive{std::nullopt, Level::Warn}, ""},
      {"DeBuG", platform::log::Directive{std::nullopt, Level::Debug}, ""},
      {"off", platform::log::Directive{std::nullopt, Level::Off}, ""},
      {"networking::p2p=TRACE",
       platform::log::Directive{std::string("networking::p2p"), Level::Trace}, ""},
      {"synchronizer_node", platform::log::Directive{std::string("synchronizer_node"), Level::Trace},
       ""},
      {"a=b=c", std::nullopt, "invalid level `b=c`"},
      {"=info", std::nullopt, "missing target"},
      {"x=", std::nullopt, "missing level"},
      {"x=loud", std::nullopt, "invalid level `loud`"},
      {"a[span]=info", std::nullopt, "invalid target `a[span]`"},
      {"foo bar", std::nullopt, "neither a level name"},
  };
  for (const auto& c : cases) {
    std::string reason;
    const auto directive = platform::log::parse_directive(c.piece, reason);
    EXPECT_EQ(directive, c.directive) << c.piece;
    if (!c.directive) {
      EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
    }
  }
}

TEST(ParseFilter, NoticesAndDefault) {
  struct Case {
    std::string_view text;
    std::vector<std::string> notices;
    std::vector<platform::log::Directive> directives;
  };
  const platform::log::Directive error_default{std::nullopt, Level::Error};
  const Case cases[] = {
      {"", {}, {error_default}},
      {",, ,", {}, {error_default}},
      {"a=b=c,warn",
       {"ignoring `a=b=c`: invalid level `b=c`: expected error, warn, info, debug, trace or off"},
       {{std::nullopt, Level::Warn}}},
      {"=x", {"ignoring `=x`: missing target before `=`"}, {error_default}},
      // The later directive for the same target wins.
      {"x=info, debug ,x=warn", {}, {{"x", Level::Warn}, {std::nullopt, Level::Debug}}},
      // Text that is not UTF-8 counts as empty.
      {"\xff" "debug", {}, {error_default}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notices;
    const auto filter = platform::log::parse_filter(c.text, notices);
    EXPECT_EQ(notices, c.notices) << c.text;
    EXPECT_EQ(filter.directives(), c.directives) << c.text;
  }
}

TEST(Filter, MostSpecificPrefixDecides) {
  struct Case {
    std::string_view filter;
    std::string_view target;
    Level level;
    bool written;
  };
  const Case cases[] = {
      {"warn,net=debug,net::p2p=error", "net::gossip", Level::Debug, true},
      {"warn,net=debug,net::p2p=error", "net::p2p", Level::Warn, false},
      {"warn,net=debug,net::p2p=error", "net::p2p::dht", Level::Error, true},
      {"warn,net=debug,net::p2p=error", "other", Level::Warn, true},
      {"warn,net=debug,net::p2p=error", "other", Level::Info, false},
      // Plain text prefix: "net" also covers "network".
      {"error,net=info", "network", Level::Info, true},
      {"net", "net::x", Level::Trace, true},
      {"net", "other", Level::Error, false},
      {"net=off,info", "net", Level::Error, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notices;
    const auto filter = platform::log::parse_filter(c.filter, notices);
    EXPECT_EQ(filter.enabled(c.target, c.level), c.written)
        << c.filter << " " << c.target << " " << static_cast<int>(c.level);
  }
}

TEST(Colour, FromNoColor) {
  EXPECT_TRUE(platform::log::colour_enabled(nullptr));
  EXPECT_TRUE(platform::log::colour_enabled(""));
  EXPECT_FALSE(platform::log::colour_enabled("1"));
  EXPECT_FALSE(platform::log::colour_enabled("false"));
  EXPECT_TRUE(platform::log::colour_enabled("\xff"));  // not valid UTF-8
}

platform::log::LineHead fixed_head(Level level, bool colour) {
  // 2026-04-17T09:30:12.345678999Z: the nanoseconds beyond the microsecond are cut.
  const auto time = std::chrono::sys_days{std::chrono::year{2026} / 4 / 17} +
                    std::chrono::hours{9} + std::chrono::minutes{30} + std::chrono::seconds{12} +
                    std::chrono::nanoseconds{345678999};
  return {std::chrono::time_point_cast<std::chrono::system_clock::duration>(time), level, 1, 601,
          colour};
}

TEST(FormatLine, LayoutPlainAndColoured) {
  struct Case {
    Level level;
    std::string_view column;
    std::string_view colour;
  };
  const Case cases[] = {{Level::Error, "ERROR", "\x1b[31m"},
                        {Level::Warn, " WARN", "\x1b[33m"},
                        {Level::Info, " INFO", "\x1b[32m"},
                        {Level::Debug, "DEBUG", "\x1b[34m"},
                        {Level::Trace, "TRACE", "\x1b[35m"}};
  for (const auto& c : cases) {
    fmt::memory_buffer plain;
    platform::log::format_line(plain, fixed_head(c.level, false), "✅ Synchronizer is healthy");
    EXPECT_EQ(text_of(plain), fmt::format("2026-04-17T09:30:12.345678Z {} ThreadId(01) 601: "
                                          "✅ Synchronizer is healthy\n",
                                          c.column));
    fmt::memory_buffer coloured;
    platform::log::format_line(coloured, fixed_head(c.level, true), "hello");
    EXPECT_EQ(text_of(coloured),
              fmt::format("\x1b[2m2026-04-17T09:30:12.345678Z\x1b[0m {}{}\x1b[0m "
                          "ThreadId(01) \x1b[2m601:\x1b[0m hello\n",
                          c.colour, c.column));
  }
  fmt::memory_buffer out;
  auto head = fixed_head(Level::Info, false);
  head.thread = 123;
  head.time = std::chrono::system_clock::time_point{};
  platform::log::format_line(out, head, "x");
  EXPECT_EQ(text_of(out), "1970-01-01T00:00:00.000000Z  INFO ThreadId(123) 601: x\n");
}

TEST(Escape, ControlsAndInvalidBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text, tabs\tand ünïcödé ✅ 𝄞", "plain text, tabs\tand ünïcödé ✅ 𝄞"},
      {"forged\n2026-04-17T00:00:00.000000Z ERROR", "forged\\n2026-04-17T00:00:00.000000Z ERROR"},
      {"a\rb", "a\\rb"},
      {std::string_view("nul\0x", 5), "nul\\0x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b end \xc2\xa0", "c1 \\x85 \\x9b end \xc2\xa0"},  // NEL, CSI; NBSP stays
      {"bad \xff \xc3 \xe2\x82 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80",
       "bad \\xff \\xc3 \\xe2\\x82 \\xed\\xa0\\x80 \\xc0\\xaf \\xf4\\x90\\x80\\x80"},
      {"trailing lead \xe2", "trailing lead \\xe2"},
  };
  for (const auto& [input, escaped] : cases) {
    fmt::memory_buffer out;
    platform::log::append_escaped(out, input);
    EXPECT_EQ(text_of(out), escaped);
  }
}

// Statements of another module, for the target lookup.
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
