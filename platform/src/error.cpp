#include "platform/error.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include <boost/throw_exception.hpp>

#include "platform/log.hpp"

namespace platform {

namespace {

// Appends `text` with every line after the first indented by `indent` spaces, so a cause that
// spans several lines stays aligned under its first line.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    out.append(text.substr(start, end - start));
    if (end == std::string_view::npos) return;
    out.push_back('\n');
    out.append(indent, ' ');
    start = end + 1;
  }
}

}  // namespace

void throw_exception_from_error(const Error& error, const boost::source_location& location) {
  boost::throw_exception(error, location);
}

std::string error_report(const Error& error) {
  std::string report = error.message();
  const auto& causes = error.causes();
  if (causes.empty()) return report;
  report.append("\n\nCaused by:");
  if (causes.size() == 1) {
    report.append("\n    ");
    append_indented(report, causes.front(), 4);
    return report;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    report.append(fmt::format("\n{:>5}: ", i));
    append_indented(report, causes[i], 7);
  }
  return report;
}

void fatal(std::string_view message) noexcept {
  // Straight to the descriptor: no buffer, lock or allocation that the failure may have broken.
  const auto write_all = [](const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(STDERR_FILENO, data, size);
      if (written <= 0) return;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  };
  // The log lines queued before this one go out first (for a bounded time: nothing here may
  // hang on an output that is never read).
  log::flush_for(std::chrono::seconds(10));
  write_all(message.data(), message.size());
  write_all("\n", 1);
  std::abort();
}

}  // namespace platform
