/*
 * Implements CapturedLog. State is a LineSink that appends each line under its mutex and then
 * wakes waiters. The constructor parses the filter and throws before anything is active if it
 * finds a problem; only then does it begin capture and install the filter. The destructor ends
 * capture, restoring the previous configuration, before freeing State. Readers copy the lines
 * under the lock and then cut each copy with the parsing helpers.
 */
#include "test_support/captured_log.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace platform::log {

class CapturedLog::State final : public LineSink {
 public:
  void take(std::string_view line) override {
    {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
    // Notifying after the lock is released lets woken waiters take the mutex at once.
    written.notify_all();
  }

  // Mutable so the const readers can lock.
  mutable std::mutex mutex;
  mutable std::condition_variable written;
  std::vector<std::string> lines;
};

namespace {

// The parts of a captured line (written without colours).
std::string_view after_timestamp(std::string_view line) {
  // The text up to the first space is taken as the timestamp; a line without a space comes back
  // whole.
  const std::size_t space = line.find(' ');
  return space == std::string_view::npos ? line : line.substr(space + 1);
}

std::string_view message_of(std::string_view line) {
  // The message follows the ") " that closes the thread id and the ": " after the line number. For
  // example, "T INFO ThreadId(01) 12: text" yields "text". A ": " before the thread id is not
  // taken.
  const std::size_t thread_end = line.find(") ");
  if (thread_end == std::string_view::npos) return line;
  const std::size_t colon = line.find(": ", thread_end);
  return colon == std::string_view::npos ? line : line.substr(colon + 2);
}

}  // namespace

CapturedLog::CapturedLog(std::string_view filter) : state_(new State) {
  std::vector<std::string> notices;
  Filter parsed = parse_filter(filter, notices);
  // The try frees State itself, because a throwing constructor never runs the destructor.
  try {
    // The first parse notice becomes the exception text.
    if (!notices.empty()) throw std::invalid_argument(notices.front());
    previous_ = begin_capture(*state_);
  } catch (...) {
    delete state_;
    throw;
  }
  install({std::move(parsed), false});
}

CapturedLog::~CapturedLog() {
  // Capture ends before State is deleted, so the logger no longer refers to it.
  end_capture(std::move(previous_));
  delete state_;
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(state_->mutex);
  // A copy is returned so callers read it without holding the lock.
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
  // The predicate is checked before the first wait and after every notify, over all lines, so a
  // message written before this call also counts.
  return state_->written.wait_for(lock, timeout, [&] {
    for (const auto& line : state_->lines) {
      if (message_of(line).find(text) != std::string_view::npos) return true;
    }
    return false;
  });
}

}  // namespace platform::log
