// Outside programs for the tests: a shell command's output, with or without input.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::test_support {

// Runs a shell command; its standard output.
inline std::string run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, n);
  return out;
}

// Runs a shell command with `input` on its standard input (through a temporary file, so the
// command may read all of it before writing); its standard output, or nothing when it exits
// with a status other than 0.
inline std::optional<std::string> run_command_with_input(const std::string& command,
                                                          std::string_view input) {
  char path[] = "/tmp/platform_test_input.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const bool written = ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(fd);
  std::optional<std::string> out;
  if (written) {
    FILE* pipe = ::popen((command + " < " + path).c_str(), "r");
    if (pipe == nullptr) {
      ::unlink(path);
      throw std::runtime_error("popen failed");
    }
    std::string text;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    if (::pclose(pipe) == 0) out = std::move(text);
  }
  ::unlink(path);
  return out;
}

// Whether `command` (a shell command line) runs and exits with status 0.
inline bool command_succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace platform::test_support
