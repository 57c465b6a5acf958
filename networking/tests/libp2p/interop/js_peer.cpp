/*
 * Runs the js peer as a child node process joined by two pipes, exchanging one JSON object per
 * line. A reader thread appends each parsed line from the child's stdout to a shared deque under
 * the mutex and wakes waiters. call tags a command with a fresh id and takes back the line
 * carrying that id, while wait_event looks only at lines without an id. Destruction sends stop,
 * closes stdin, waits up to five seconds before killing, then joins the reader once the pipe ends.
 */
#include "js_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

// Passed to posix_spawnp so the child inherits this process's environment, JSPEER_DIR included.
extern char** environ;

namespace networking::libp2p::testing {

namespace {

// The output of `node --version` ("v20.20.2"), or empty when node cannot be run.
std::string node_version() {
  // stderr is discarded, so a missing node shows as empty output, which callers treat as
  // unavailable.
  std::FILE* pipe = ::popen("node --version 2>/dev/null", "r");
  if (!pipe) return {};
  std::array<char, 64> buffer{};
  std::string out;
  while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

// Checks run in order: node runs, its major version is at least 20, node_modules/libp2p exists.
// "v20.20.2" scans as 20. Output without a leading "v" scans nothing and is reported as too old.
std::optional<std::string> JsPeer::unavailable(const std::string& directory) {
  const std::string version = node_version();
  if (version.empty()) return "node is not installed (the js-libp2p peer needs Node 20 or later)";
  int major = 0;
  if (std::sscanf(version.c_str(), "v%d", &major) != 1 || major < 20) {
    return "node " + version + " is older than Node 20, which the js-libp2p peer needs";
  }
  if (!std::filesystem::exists(std::filesystem::path(directory) / "node_modules" / "libp2p")) {
    return "js-libp2p is not installed in " + directory + " (scripts/install-deps runs npm ci there)";
  }
  return std::nullopt;
}

// Both pipes are close-on-exec. The dup2 copies on the child's fds 0 and 1 survive exec, but the
// originals do not, so the child never holds the write end of its own stdin. Closing to_child_
// later therefore gives it end of file.
JsPeer::JsPeer(const std::string& directory) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child runs inside directory, so ./polyfill.mjs and peer.mjs resolve there.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  const char* argv[] = {"node", "--import", "./polyfill.mjs", "peer.mjs", nullptr};
  const int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start node");
  to_child_ = in[1];
  from_child_ = out[0];
  // Started last, once from_child_ is set, since the thread reads from it.
  reader_ = std::thread([this] { read_lines(); });
}

JsPeer::~JsPeer() {
  // Closing the write end after stop gives the child end of file on stdin.
  if (to_child_ >= 0) {
    const std::string stop = "{\"cmd\":\"stop\"}\n";
    (void)!::write(to_child_, stop.data(), stop.size());
    ::close(to_child_);
  }
  // A peer that does not stop in a few seconds is killed.
  for (int i = 0; i < 50; ++i) {
    // Polled without blocking, 50 times 100ms, so a peer gets about five seconds to exit.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    ::usleep(100000);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Joined only after the child is reaped. The child's exit closes the last write end of the
  // output pipe, so the reader's read returns 0.
  if (reader_.joinable()) reader_.join();
  ::close(from_child_);
}

// Reads may split or join lines, so bytes build up in pending and only complete lines are parsed.
// A line that is not JSON is dropped. Each kept line wakes every waiter.
void JsPeer::read_lines() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      auto value = platform::parse_json(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
      if (!value) continue;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(*value));
      arrived_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Set on end of file or a read error, so call and wait_event stop waiting once the child is
  // gone.
  ended_ = true;
  arrived_.notify_all();
}

platform::Json JsPeer::call(platform::Json command, std::chrono::seconds timeout) {
  int id;
  {
    std::lock_guard lock(mutex_);
    // The id is taken under the lock because call may run on several threads.
    id = next_id_++;
  }
  command["id"] = id;
  const std::string line = platform::write_json(command) + "\n";
  // A short or failed write means the child no longer reads stdin.
  if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return {{"event", "error"}, {"error", "the peer is gone"}};
  }
  std::unique_lock lock(mutex_);
  platform::Json reply;
  const bool got = arrived_.wait_for(lock, timeout, [&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      // The matching reply is erased, so another call can never take it; other lines stay for
      // their own waiters.
      if (it->contains("id") && (*it)["id"] == id) {
        reply = std::move(*it);
        lines_.erase(it);
        return true;
      }
    }
    return ended_;
  });
  // Covers both the timeout and a child that ended without answering.
  if (!got || reply.is_null()) return {{"event", "error"}, {"error", "no reply from the peer"}};
  return reply;
}

std::optional<platform::Json> JsPeer::wait_event(const std::string& event, std::chrono::seconds timeout,
                                                 const std::function<bool(const platform::Json&)>& match) {
  std::unique_lock lock(mutex_);
  std::optional<platform::Json> found;
  arrived_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      // The line stays in the deque, so a later wait_event can find the same event again.
      if (!line.contains("id") && line.value("event", "") == event && (!match || match(line))) {
        found = line;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

}  // namespace networking::libp2p::testing
