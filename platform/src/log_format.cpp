/*
 * Builds one log line into a caller's buffer: format_line writes the UTC time to the microsecond,
 * the level in a five-character column, the thread number and the source line, then passes the
 * message through append_escaped and ends with a line feed. When the head asks for colour, the
 * time and the source line are dimmed and the level takes its own colour, each part closed by
 * kReset; colour_enabled turns the NO_COLOR value into that flag.
 */
#include "platform/log_format.hpp"

#include "platform/text.hpp"

#include <array>
#include <cstddef>
#include <iterator>

namespace platform::log {

namespace {

// As printed: five columns, right-aligned.
constexpr std::array<std::string_view, 6> kLevelColumns = {"  OFF", "ERROR", " WARN",
                                                           " INFO", "DEBUG", "TRACE"};
// One colour escape per level, in the same order as kLevelColumns; the first level gets none.
constexpr std::array<std::string_view, 6> kLevelColours = {
    "", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Both tables are indexed by the level's underlying value, so their order must follow the
// enumerators of Level.
std::size_t index(Level level) { return static_cast<std::size_t>(level); }

}  // namespace

bool colour_enabled(const char* no_color) {
  if (no_color == nullptr) return true;
  const std::string_view value(no_color);
  // Unset, empty or not valid UTF-8 all leave colour on; any other value turns it off.
  return value.empty() || !is_valid_utf8(value);
}

void append_escaped(fmt::memory_buffer& out, std::string_view text) {
  const auto hex = [&](unsigned byte) { fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out.append(std::string_view("\\n"));
      } else if (c == '\r') {
        out.append(std::string_view("\\r"));
      } else if (c == 0) {
        out.append(std::string_view("\\0"));
      } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
        hex(c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // A byte of 0x80 or more starts a sequence; when it is invalid the length is 0 and only that
    // byte is escaped, so reading resumes at the next byte.
    const Utf8Step step = next_utf8_step(text.substr(i));
    const std::size_t length = step.valid ? step.length : 0;
    if (length == 0) {
      hex(c);
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      hex(static_cast<unsigned char>(text[i + 1]));  // C1 control U+0080..U+009F
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

void format_line(fmt::memory_buffer& out, const LineHead& head, std::string_view message) {
  using namespace std::chrono;
  const auto it = std::back_inserter(out);
  // Flooring to days and subtracting keeps the time of day non-negative even before 1970.
  const auto micros = floor<microseconds>(head.time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  if (head.colour) out.append(kDim);
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                 time.hours().count(), time.minutes().count(), time.seconds().count(),
                 time.subseconds().count());
  if (head.colour) out.append(kReset);
  out.push_back(' ');
  if (head.colour) out.append(kLevelColours[index(head.level)]);
  out.append(kLevelColumns[index(head.level)]);
  if (head.colour) out.append(kReset);
  fmt::format_to(it, " ThreadId({:02}) ", head.thread);
  if (head.colour) out.append(kDim);
  fmt::format_to(it, "{}:", head.line);
  if (head.colour) out.append(kReset);
  out.push_back(' ');
  append_escaped(out, message);
  out.push_back('\n');
}

}  // namespace platform::log
