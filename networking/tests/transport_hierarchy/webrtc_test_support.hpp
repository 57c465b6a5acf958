// Shared pieces of the WebRTC tests: a private network with host addresses for ICE, a wait for
// what other threads do, and peer programs whose output is read as it comes.
#pragma once

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/wait_until.hpp"

extern char** environ;

namespace networking::test_support {

// The calling thread, and every thread it starts from then on, moves into a new network
// namespace with loopback up and a veth pair 198.18.0.1 <-> 198.18.0.2, so that ICE has host
// addresses (libnice skips loopback) and nothing can leave the machine.
//
// Nothing when the test runs in its own network; otherwise why it cannot (the test then skips).
// Only the first call in a process does the work.
inline const std::optional<std::string>& enter_private_network() {
  static const std::optional<std::string> failure = []() -> std::optional<std::string> {
    if (unshare(CLONE_NEWNET) != 0) {
      return std::string("cannot make a private network namespace: ") + std::strerror(errno);
    }
    const char* setup =
        "ip link set lo up && ip link add v0 type veth peer name v1 && "
        "ip addr add 198.18.0.1/24 dev v0 && ip addr add 198.18.0.2/24 dev v1 && "
        "ip link set v0 up && ip link set v1 up";
    if (std::system(setup) != 0) return std::string("cannot set up the test network with ip(8)");
    return std::nullopt;
  }();
  return failure;
}

using ::test_support::wait_until;

// Whether a process's resident size tells what it holds: a sanitizer's allocator keeps freed
// memory aside for a while (AddressSanitizer's quarantine, 256 MB by default).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeShowsHeldMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentSizeShowsHeldMemory = false;
#else
inline constexpr bool kResidentSizeShowsHeldMemory = true;
#endif
#else
inline constexpr bool kResidentSizeShowsHeldMemory = true;
#endif

// The resident size of process `pid` (0: this one) in KiB, 0 when it cannot be read.
inline std::uint64_t resident_kib(pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// A program started with its standard output on a pipe, read line by line as it comes; the
// program is ended (SIGTERM) and reaped with this object.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
  }

  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Whether the program wrote `line` (a whole line) before `timeout` passed.
  bool wait_for_line(std::string_view line, std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }

  // Whether the program has ended its output (exited) before `timeout` passed.
  bool wait_for_end(std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return ended_; });
  }

  // The program's process id, or -1 when it could not be started.
  pid_t pid() const noexcept { return pid_; }

  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::lock_guard guard(mutex_);
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
    close(fd);
    std::lock_guard guard(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace networking::test_support
