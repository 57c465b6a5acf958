#include "platform/log_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using platform::log::Level;

std::string text_of(const fmt::memory_buffer& buffer) { return {buffer.data(), buffer.size()}; }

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

}  // namespace
