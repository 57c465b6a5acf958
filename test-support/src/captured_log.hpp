// A test's view of the log: the lines written while it lives, read back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace platform::log {

// Collects the lines written while it lives instead of writing them to standard output, and
// installs `filter` (without colours) for that time; the previous sink and configuration come
// back on destruction. One at a time.
class CapturedLog {
 public:
  // Throws std::invalid_argument when `filter` holds a piece that does not parse, and
  // std::logic_error when another capture is on.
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

  class State;  // the lines, shared with the logger

 private:
  State* state_;
  Config previous_;
};

}  // namespace platform::log
