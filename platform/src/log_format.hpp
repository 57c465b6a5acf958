// The layout of one log line:
//   2026-04-17T09:30:12.345678Z  INFO ThreadId(01) 601: message
// (UTC time, level, the emitting thread's number, the statement's source line), with colours
// on a terminal that wants them, and the message escaped so that text from outside can neither
// forge lines nor drive the terminal. Pure: the time and the thread are handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "platform/log_filter.hpp"

namespace platform::log {

// The colour decision from the value of NO_COLOR (nullptr when unset): colours are off only when
// the value is valid UTF-8 and not empty.
bool colour_enabled(const char* no_color);

// The head of one line, apart so the layout can be checked with a fixed clock and thread.
struct LineHead {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  unsigned thread = 0;
  std::uint32_t line = 0;
  bool colour = false;
};

// Appends one whole line: the head, the escaped message and a line feed.
void format_line(fmt::memory_buffer& out, const LineHead& head, std::string_view message);

// Appends `text` with C0 controls except TAB, DEL and C1 controls written as escapes ("\n",
// "\r", "\0", otherwise "\xNN"; a C1 control by its code point, U+0085 as "\x85") and each byte
// that is not part of valid UTF-8 as "\xNN". Other text is copied unchanged.
void append_escaped(fmt::memory_buffer& out, std::string_view text);

}  // namespace platform::log
