// A js-libp2p peer (networking/tests/jspeer/peer.mjs) in a child process, driven over its
// JSON-lines channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/json.hpp"

namespace networking::libp2p::testing {

// Where the peer program and its node_modules are: $JSPEER_DIR, set by CTest.
inline std::string jspeer_directory() {
  const char* dir = std::getenv("JSPEER_DIR");
  return dir ? dir : "networking/tests/jspeer";
}

class JsPeer {
 public:
  // Why this machine cannot run the peer (no Node 20 or later, no node_modules), or nothing.
  static std::optional<std::string> unavailable(const std::string& directory);

  explicit JsPeer(const std::string& directory);
  ~JsPeer();
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  // Sends `command` (an object) with a fresh "id" and waits for the reply with that id.
  platform::Json call(platform::Json command, std::chrono::seconds timeout = std::chrono::seconds(30));
  // The first event (without an id) named `event`, and satisfying `match` if given, seen so
  // far or within `timeout`.
  std::optional<platform::Json> wait_event(const std::string& event,
                                           std::chrono::seconds timeout = std::chrono::seconds(10),
                                           const std::function<bool(const platform::Json&)>& match = {});

 private:
  void read_lines();

  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<platform::Json> lines_;
  int next_id_ = 1;
  bool ended_ = false;
};

}  // namespace networking::libp2p::testing
