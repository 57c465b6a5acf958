// The error value of operations that can fail: a message and a chain of causes.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>

namespace platform {

// Start-up failures travel up to the process entry as this exception; expected outcomes
// elsewhere are values. Causes are kept outermost first.
class Error : public std::exception {
 public:
  // Empty; boost::system::result<T, Error>::error() needs one to return when it holds a value.
  Error() = default;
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

// boost::system::result<T, Error>::value() on an error throws the error itself.
[[noreturn]] void throw_exception_from_error(const Error& error,
                                             const boost::source_location& location);

// For a failure that only a broken invariant or a broken platform can cause (a failed signing
// operation, a clock before 1970): writes `message` and a line break to standard error and
// aborts, leaving a core dump where the system keeps them.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace platform
