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
// Lines are written by a thread of their own (log_writer.hpp), laid out as log_format.hpp
// shows, and filtered as log_filter.hpp describes; this header is the one callers include.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "platform/log_filter.hpp"
#include "platform/log_format.hpp"
#include "platform/log_writer.hpp"

namespace platform::log {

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

// Writes a record that comes through another logging interface (a C library's callback),
// under the same filter; `target` is the library's module path.
void write_record(std::string_view target, Level level, std::uint32_t line, std::string_view message);

// Receives the lines in place of the output while a capture is on (a test's, which reads them
// back): each whole line as laid out, without its line feed, under the logger's lock.
class LineSink {
 public:
  virtual void take(std::string_view line) = 0;

 protected:
  ~LineSink() = default;
};

// Sends every line from now on to `sink` instead of the output and returns the configuration
// installed until now; throws std::logic_error when a capture is already on. One at a time.
Config begin_capture(LineSink& sink);
// Ends the capture: installs `previous` again, and lines go to the output again.
void end_capture(Config previous);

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
