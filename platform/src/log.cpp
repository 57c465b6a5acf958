/*
 * Process-wide logging state behind log.hpp's macros. install() updates the configuration under
 * g_mutex and copies what the hot path reads (colour, descriptor, max level, generation) into
 * atomics, so enabled() and emit() can read them without the lock. Each call site caches its
 * filter decision tagged with a generation. Because install() bumps the generation, decide()
 * recomputes every cached decision on its next use. emit() lays out a line and hands it to the
 * capture sink under the lock, or else to the writer queue.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <iterator>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace platform::log {

namespace {

// What install() set; guarded by g_mutex, like the capture's sink.
struct Installed {
  Filter filter;
  bool colour = false;
  int fd = STDOUT_FILENO;
  // Starts at 1, like detail::generation, so decisions made before the first install() match.
  std::uint32_t generation = 1;
};

std::mutex g_mutex;
std::atomic<bool> g_colour{false};
std::atomic<int> g_fd{STDOUT_FILENO};
std::atomic<bool> g_capturing{false};
LineSink* g_sink = nullptr;

// Never destroyed: threads that outlive main (library threads) may still log during exit.
Installed& installed() {
  // The default filter admits ERROR lines of every target, agreeing with detail::max_level's
  // initial Error.
  static Installed& state = *[] {
    auto* s = new Installed;
    s->filter.add({std::nullopt, Level::Error});
    return s;
  }();
  return state;
}

void emit(Level level, std::uint32_t line, std::string_view message) noexcept {
  try {
    fmt::memory_buffer text;
    format_line(text,
                {std::chrono::system_clock::now(), level, thread_number(), line,
                 g_colour.load(std::memory_order_relaxed)},
                message);
    const std::string_view whole(text.data(), text.size());
    // The sink is checked again under the lock because end_capture may have cleared it; the line
    // then goes to the output.
    if (g_capturing.load(std::memory_order_acquire)) {
      std::lock_guard lock(g_mutex);
      if (g_sink != nullptr) {
        // Drops the final character, the line feed, since the sink takes lines without it.
        g_sink->take(whole.substr(0, whole.size() - 1));
        return;
      }
    }
    queue_lines(g_fd.load(std::memory_order_relaxed), whole);
  } catch (...) {
    // Out of memory while logging: the line is lost, the caller carries on.
  }
}

}  // namespace

void flush() noexcept {
  try {
    flush_queued(std::nullopt);
  } catch (...) {
  }
}

bool flush_for(std::chrono::milliseconds limit) noexcept {
  try {
    return flush_queued(limit);
  } catch (...) {
    return false;
  }
}

void install(Config config) {
  std::lock_guard lock(g_mutex);
  Installed& state = installed();
  state.filter = std::move(config.filter);
  state.colour = config.colour;
  state.fd = config.fd;
  // Decisions keep the generation in 31 bits; 0 stays reserved for "not decided".
  state.generation = (state.generation + 1) & 0x7fffffffU;
  if (state.generation == 0) state.generation = 1;
  g_colour.store(state.colour, std::memory_order_relaxed);
  g_fd.store(state.fd, std::memory_order_relaxed);
  detail::max_level.store(static_cast<std::uint8_t>(state.filter.max_level()),
                          std::memory_order_relaxed);
  // Stored last, with release, so a thread whose enabled() sees the new generation also sees the
  // new max level, colour and descriptor.
  detail::generation.store(state.generation, std::memory_order_release);
}

Config begin_capture(LineSink& sink) {
  std::lock_guard lock(g_mutex);
  if (g_sink != nullptr) throw std::logic_error("a log capture is already active");
  g_sink = &sink;
  g_capturing.store(true, std::memory_order_release);
  return {installed().filter, installed().colour, installed().fd};
}

void end_capture(Config previous) {
  // install() takes g_mutex itself, so the lock comes afterwards; lines logged in between still
  // reach the sink.
  install(std::move(previous));
  std::lock_guard lock(g_mutex);
  g_sink = nullptr;
  g_capturing.store(false, std::memory_order_release);
}

namespace detail {

std::uint32_t decide(const CallSite& site) {
  std::lock_guard lock(g_mutex);
  const Installed& state = installed();
  const std::uint32_t decision =
      (state.generation << 1) | (state.filter.enabled(site.target, site.level) ? 1U : 0U);
  site.decision.store(decision, std::memory_order_relaxed);
  return decision;
}

void vwrite(const CallSite& site, fmt::string_view format, fmt::format_args args) noexcept {
  try {
    fmt::memory_buffer message;
    try {
      // A throwing format or argument is replaced by a notice carrying the exception's message, so
      // the statement still leaves a line.
      fmt::vformat_to(std::back_inserter(message), format, args);
    } catch (const std::exception& e) {
      message.clear();
      fmt::format_to(std::back_inserter(message), "failed formatting a log line: {}", e.what());
    }
    emit(site.level, site.line, {message.data(), message.size()});
  } catch (...) {
    // Out of memory while logging: the line is lost, the caller carries on.
  }
}

}  // namespace detail

void write_record(std::string_view target, Level level, std::uint32_t line,
                  std::string_view message) {
  {
    std::lock_guard lock(g_mutex);
    if (!installed().filter.enabled(target, level)) return;
  }
  emit(level, line, message);
}

unsigned thread_number() {
  static std::atomic<unsigned> next{1};
  thread_local const unsigned number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace platform::log
