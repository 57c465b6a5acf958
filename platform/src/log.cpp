#include "platform/log.hpp"

#include "platform/text.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace platform::log {

namespace {

constexpr std::array<std::string_view, 6> kLevelNames = {"off",   "error", "warn",
                                                         "info",  "debug", "trace"};
// As printed: five columns, right-aligned.
constexpr std::array<std::string_view, 6> kLevelColumns = {"  OFF", "ERROR", " WARN",
                                                           " INFO", "DEBUG", "TRACE"};
constexpr std::array<std::string_view, 6> kLevelColours = {
    "", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::size_t index(Level level) { return static_cast<std::size_t>(level); }

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    const std::string_view name = kLevelNames[i];
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < text.size() && same; ++k) {
      const char c = text[k];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == name[k];
    }
    if (same) return static_cast<Level>(i);
  }
  return std::nullopt;
}

// Module paths: letters, digits, "_", ":", "-" and ".".
bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// What install() set; guarded by g_mutex, like the capture pointer.
struct Installed {
  Filter filter;
  bool colour = false;
  int fd = STDOUT_FILENO;
  std::uint32_t generation = 1;
};

std::mutex g_mutex;
std::atomic<bool> g_colour{false};
std::atomic<int> g_fd{STDOUT_FILENO};
std::atomic<bool> g_capturing{false};
CapturedLog::State* g_capture = nullptr;

// Never destroyed: threads that outlive main (library threads) may still log during exit.
Installed& installed() {
  static Installed& state = *[] {
    auto* s = new Installed;
    s->filter.add({std::nullopt, Level::Error});
    return s;
  }();
  return state;
}

void emit(Level level, std::uint32_t line, std::string_view message) noexcept;

// The thread that writes the lines, and the queue in front of it. Started by the first line
// and never destroyed (threads that outlive main may log during exit); at exit it writes what
// is queued and stops, and lines that come later are written by their own thread.
class LineWriter {
 public:
  static LineWriter& instance() {
    static LineWriter& writer = *new LineWriter;
    return writer;
  }

  void push(int fd, std::string_view text) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      write_all(fd, text);
      return;
    }
    if (!started_) start();
    // A line larger than the whole budget still goes, once the queue is empty.
    room_.wait(lock, [&] { return held_ == 0 || held_ + text.size() <= kLogQueueBudget || stopped_; });
    if (stopped_) {
      lock.unlock();
      write_all(fd, text);
      return;
    }
    if (batches_.empty() || batches_.back().fd != fd) batches_.push_back({fd, {}});
    batches_.back().bytes.append(text);
    held_ += text.size();
    work_.notify_one();
  }

  bool flush(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex_);
    if (!started_ || stopped_) return true;
    const auto written = [&] { return held_ == 0; };
    if (!limit) {
      room_.wait(lock, written);
      return true;
    }
    return room_.wait_for(lock, *limit, written);
  }

  // At exit: everything queued goes out, then the thread ends.
  void stop() {
    {
      std::unique_lock lock(mutex_);
      if (!started_ || stopped_) return;
      room_.wait(lock, [&] { return held_ == 0; });
      stopped_ = true;
      work_.notify_one();
      room_.notify_all();
    }
    thread_.join();
  }

 private:
  struct Batch {
    int fd;
    std::string bytes;
  };

  LineWriter() = default;

  // Under mutex_.
  void start() {
    started_ = true;
    thread_ = std::thread([this] { run(); });
    std::atexit([] { LineWriter::instance().stop(); });
  }

  void run() {
    std::deque<Batch> taken;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !batches_.empty() || stopped_; });
      if (batches_.empty()) return;
      taken.swap(batches_);
      lock.unlock();
      // One write per batch; the bytes count against the budget until written.
      std::size_t written = 0;
      for (const Batch& batch : taken) {
        write_all(batch.fd, batch.bytes);
        written += batch.bytes.size();
      }
      taken.clear();
      lock.lock();
      held_ -= written;
      room_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;  // lines queued, or stop
  std::condition_variable room_;  // bytes written
  std::deque<Batch> batches_;     // queued, in order
  std::size_t held_ = 0;          // bytes queued or being written
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

void flush() noexcept {
  try {
    LineWriter::instance().flush(std::nullopt);
  } catch (...) {
  }
}

bool flush_for(std::chrono::milliseconds limit) noexcept {
  try {
    return LineWriter::instance().flush(limit);
  } catch (...) {
    return false;
  }
}

struct CapturedLog::State {
  mutable std::mutex mutex;
  mutable std::condition_variable written;
  std::vector<std::string> lines;
};

// --- directives and filter ---

std::optional<Directive> parse_directive(std::string_view piece, std::string& reason) {
  const std::size_t equals = piece.find('=');
  if (equals == std::string_view::npos) {
    if (auto level = parse_level(piece)) return Directive{std::nullopt, *level};
    if (is_target(piece)) return Directive{std::string(piece), Level::Trace};
    reason = "neither a level name (error, warn, info, debug, trace, off) nor a target";
    return std::nullopt;
  }
  const std::string_view target = piece.substr(0, equals);
  const std::string_view level_text = piece.substr(equals + 1);
  if (target.empty()) {
    reason = "missing target before `=`";
    return std::nullopt;
  }
  if (!is_target(target)) {
    reason = fmt::format("invalid target `{}`: expected letters, digits, `_`, `:`, `-` or `.`",
                         target);
    return std::nullopt;
  }
  if (level_text.empty()) {
    reason = "missing level after `=`";
    return std::nullopt;
  }
  const auto level = parse_level(level_text);
  if (!level) {
    reason = fmt::format("invalid level `{}`: expected error, warn, info, debug, trace or off",
                         level_text);
    return std::nullopt;
  }
  return Directive{std::string(target), *level};
}

void Filter::add(Directive directive) {
  for (auto& existing : directives_) {
    if (existing.target == directive.target) {
      existing = std::move(directive);
      return;
    }
  }
  directives_.push_back(std::move(directive));
}

bool Filter::enabled(std::string_view target, Level level) const {
  if (level == Level::Off) return false;
  const Directive* best = nullptr;
  std::size_t best_rank = 0;  // 1 for no target, target length + 2 otherwise
  for (const auto& directive : directives_) {
    std::size_t rank = 1;
    if (directive.target) {
      if (!target.starts_with(*directive.target)) continue;
      rank = directive.target->size() + 2;
    }
    if (rank > best_rank) {
      best = &directive;
      best_rank = rank;
    }
  }
  return best != nullptr && level <= best->level;
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& directive : directives_) max = std::max(max, directive.level);
  return max;
}

Filter parse_filter(std::string_view text, std::vector<std::string>& notices) {
  Filter filter;
  bool any = false;
  if (!is_valid_utf8(text)) text = {};
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      std::string reason;
      if (auto directive = parse_directive(piece, reason)) {
        filter.add(std::move(*directive));
        any = true;
      } else {
        notices.push_back(fmt::format("ignoring `{}`: {}", piece, reason));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) filter.add({std::nullopt, Level::Error});
  return filter;
}

bool colour_enabled(const char* no_color) {
  if (no_color == nullptr) return true;
  const std::string_view value(no_color);
  return value.empty() || !is_valid_utf8(value);
}

// --- installation and call sites ---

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
  detail::generation.store(state.generation, std::memory_order_release);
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

// --- line layout ---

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

namespace {

void emit(Level level, std::uint32_t line, std::string_view message) noexcept {
  try {
    fmt::memory_buffer text;
    format_line(text,
                {std::chrono::system_clock::now(), level, thread_number(), line,
                 g_colour.load(std::memory_order_relaxed)},
                message);
    const std::string_view whole(text.data(), text.size());
    if (g_capturing.load(std::memory_order_acquire)) {
      std::lock_guard lock(g_mutex);
      if (g_capture != nullptr) {
        {
          std::lock_guard capture_lock(g_capture->mutex);
          g_capture->lines.emplace_back(whole.substr(0, whole.size() - 1));
        }
        g_capture->written.notify_all();
        return;
      }
    }
    LineWriter::instance().push(g_fd.load(std::memory_order_relaxed), whole);
  } catch (...) {
    // Out of memory while logging: the line is lost, the caller carries on.
  }
}

// The parts of a captured line (written without colours).
std::string_view after_timestamp(std::string_view line) {
  const std::size_t space = line.find(' ');
  return space == std::string_view::npos ? line : line.substr(space + 1);
}

std::string_view message_of(std::string_view line) {
  const std::size_t thread_end = line.find(") ");
  if (thread_end == std::string_view::npos) return line;
  const std::size_t colon = line.find(": ", thread_end);
  return colon == std::string_view::npos ? line : line.substr(colon + 2);
}

}  // namespace

// --- capture for tests ---

CapturedLog::CapturedLog(std::string_view filter) : state_(new State) {
  std::vector<std::string> notices;
  Filter parsed = parse_filter(filter, notices);
  if (!notices.empty()) {
    delete state_;
    throw std::invalid_argument(notices.front());
  }
  {
    std::lock_guard lock(g_mutex);
    if (g_capture != nullptr) {
      delete state_;
      throw std::logic_error("a log capture is already active");
    }
    previous_ = {installed().filter, installed().colour, installed().fd};
    g_capture = state_;
    g_capturing.store(true, std::memory_order_release);
  }
  install({std::move(parsed), false});
}

CapturedLog::~CapturedLog() {
  install(std::move(previous_));
  {
    std::lock_guard lock(g_mutex);
    g_capture = nullptr;
    g_capturing.store(false, std::memory_order_release);
  }
  delete state_;
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> CapturedLog::untimed_lines() const {
  std::vector<std::string> result;
  for (const auto& line : lines()) result.emplace_back(after_timestamp(line));
  return result;
}

std::vector<std::string> CapturedLog::messages() const {
  std::vector<std::string> result;
  for (const auto& line : lines()) result.emplace_back(message_of(line));
  return result;
}

bool CapturedLog::wait_for_message(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->written.wait_for(lock, timeout, [&] {
    for (const auto& line : state_->lines) {
      if (message_of(line).find(text) != std::string_view::npos) return true;
    }
    return false;
  });
}

}  // namespace platform::log

namespace platform {

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace platform
