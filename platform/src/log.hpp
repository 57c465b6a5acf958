// Process-wide levelled logging: one line per statement on standard output, filtered by
// target=level directives.
//
// Every namespace that logs declares its module path as the target, and the macros pick it up
// by unqualified lookup:
//
//   namespace synchronizer_node::pellart_compat {
//   inline constexpr std::string_view kLogTarget = "synchronizer_node::pellart_compat";
//   ...
//   LOG_INFO("PELLART JOIN: {} from {}", short_key, peer);
//
// (A kLogTarget in an unnamed namespace next to one in the enclosing namespace is ambiguous:
// declare one per namespace.) Format strings are checked at compile time. A statement the
// filter rejects costs a load and a branch; its arguments are not evaluated.
//
// Lines are written by a thread of their own, so a statement never waits for standard output
// (a terminal, a pipe whose reader is slow): it queues its line and goes on. The queue holds
// at most kLogQueueBudget bytes; beyond that a statement waits for the writer, so no line is
// ever dropped. Lines of one thread keep their order. Whatever is queued is written before
// the process exits; flush() writes it out at once (before aborting, before other output).
//
// Lines look like
//   2026-04-17T09:30:12.345678Z  INFO ThreadId(01) 601: message
// (UTC time, level, the emitting thread's number, the statement's source line). Control
// characters and invalid UTF-8 in the message are written as escapes, so text from outside can
// neither forge lines nor drive the terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace platform::log {

// Most severe first; a directive at level L lets a statement through when its level <= L.
enum class Level : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// One filter directive: a level for every target starting with `target` (every target when
// absent).
struct Directive {
  std::optional<std::string> target;
  Level level = Level::Trace;

  friend bool operator==(const Directive&, const Directive&) = default;
};

// Parses one directive: a level name ("error", "warn", "info", "debug", "trace" or "off", any
// letter case), "target=level", or a target alone (every level). On failure returns nothing and
// sets `reason`.
std::optional<Directive> parse_directive(std::string_view piece, std::string& reason);

// A set of directives; the most specific one that covers a target decides (a longer target
// beats a shorter one, any target beats none; targets compare as plain text prefixes).
class Filter {
 public:
  Filter() = default;  // no directive: nothing is written

  // Adds a directive, replacing one for exactly the same target (or the one without a target).
  void add(Directive directive);

  bool enabled(std::string_view target, Level level) const;
  // The least severe level any directive lets through (Off when none does).
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Parses comma-separated directives, skipping empty pieces (a text that is not valid UTF-8
// counts as empty). A piece that does not parse is skipped and "ignoring `piece`: reason" is
// appended to `notices`. When no directive results, the filter holds the single directive
// "error".
Filter parse_filter(std::string_view text, std::vector<std::string>& notices);

// The colour decision from the value of NO_COLOR (nullptr when unset): colours are off only when
// the value is valid UTF-8 and not empty.
bool colour_enabled(const char* no_color);

// The most line bytes queued for the writer thread; a statement that would pass it waits.
inline constexpr std::size_t kLogQueueBudget = std::size_t{16} << 20;

struct Config {
  Filter filter;
  bool colour = true;
  // Where lines go.
  int fd = 1;
};

// Installs the process-wide configuration; it may be replaced later (tests do). Until the first
// install, ERROR lines of every target are written without colours.
void install(Config config);

// Waits until every line queued so far has been written. Safe from any thread.
void flush() noexcept;
// flush() for at most `limit`; false when lines were still waiting then. For a process about
// to abort, which must not hang on an output that is never read.
bool flush_for(std::chrono::milliseconds limit) noexcept;

// The small process-unique number of the calling thread, handed out in the order threads first
// ask for it (the runtime asks on the main thread first, then on each worker as it starts).
unsigned thread_number();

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

// Writes a record that comes through another logging interface (a C library's callback),
// under the same filter; `target` is the library's module path.
void write_record(std::string_view target, Level level, std::uint32_t line, std::string_view message);

// Collects the lines written while it lives instead of writing them to standard output, and
// installs `filter` (without colours) for that time; the previous sink and configuration come
// back on destruction. For tests; one at a time.
class CapturedLog {
 public:
  // Throws std::invalid_argument when `filter` holds a piece that does not parse.
  explicit CapturedLog(std::string_view filter = "trace");
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Whole lines as written, without their line feed.
  std::vector<std::string> lines() const;
  // The lines without the timestamp and the space after it (" INFO ThreadId(01) 12: text").
  std::vector<std::string> untimed_lines() const;
  // Only the messages (the text after the line number).
  std::vector<std::string> messages() const;
  // Waits until a message containing `text` has been written; false when `timeout` passed
  // first. For lines written by tasks on other threads.
  bool wait_for_message(std::string_view text, std::chrono::milliseconds timeout) const;

  struct State;  // the lines, shared with the logger

 private:
  State* state_;
  Config previous_;
};

// A log statement's fixed facts and its cached filter decision, one static record per statement.
struct CallSite {
  std::string_view target;
  Level level;
  std::uint32_t line;
  // (filter generation << 1) | enabled; 0 until first decided.
  mutable std::atomic<std::uint32_t> decision{0};

  constexpr CallSite(std::string_view target_, Level level_, std::uint32_t line_)
      : target(target_), level(level_), line(line_) {}
};

namespace detail {

// The installed filter's max_level and generation. The generation counts from 1, so a call
// site's initial decision 0 never matches it.
inline std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Error)};
inline std::atomic<std::uint32_t> generation{1};

std::uint32_t decide(const CallSite& site);
void vwrite(const CallSite& site, fmt::string_view format, fmt::format_args args) noexcept;

}  // namespace detail

inline bool enabled(const CallSite& site) noexcept {
  if (static_cast<std::uint8_t>(site.level) >
      detail::max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  std::uint32_t decision = site.decision.load(std::memory_order_relaxed);
  if ((decision >> 1) != detail::generation.load(std::memory_order_acquire)) {
    decision = detail::decide(site);
  }
  return (decision & 1) != 0;
}

template <typename... Args>
void write(const CallSite& site, fmt::format_string<Args...> format, Args&&... args) {
  detail::vwrite(site, format, fmt::make_format_args(args...));
}

}  // namespace platform::log

namespace platform {

// Writes all of `text` to file descriptor `fd` in one write(2) unless the kernel takes less;
// errors are dropped (there is nowhere left to report them).
void write_all(int fd, std::string_view text) noexcept;

}  // namespace platform

#define PLATFORM_LOG_AT(level_, ...)                                                          \
  do {                                                                                        \
    static constinit const ::platform::log::CallSite platform_log_site_{kLogTarget, level_,  \
                                                                        __LINE__};            \
    if (::platform::log::enabled(platform_log_site_)) {                                      \
      ::platform::log::write(platform_log_site_, __VA_ARGS__);                               \
    }                                                                                         \
  } while (false)

#define LOG_ERROR(...) PLATFORM_LOG_AT(::platform::log::Level::Error, __VA_ARGS__)
#define LOG_WARN(...) PLATFORM_LOG_AT(::platform::log::Level::Warn, __VA_ARGS__)
#define LOG_INFO(...) PLATFORM_LOG_AT(::platform::log::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) PLATFORM_LOG_AT(::platform::log::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) PLATFORM_LOG_AT(::platform::log::Level::Trace, __VA_ARGS__)
