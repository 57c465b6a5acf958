// The error value of operations that can fail: a message and a chain of causes.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace platform {

// Start-up failures travel up to the process entry as this exception; expected outcomes
// elsewhere are values. Causes are kept outermost first.
class Error : public std::exception {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The report printed after "Error: ": the message, then, with causes, a blank line,
// "Caused by:" and one line per cause (four spaces for a single cause, numbered otherwise).
std::string error_report(const Error& error);

}  // namespace platform
