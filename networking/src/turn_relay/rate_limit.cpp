/*
 * Does one lookup-or-insert per call. with_or_insert creates a missing key's entry and then runs
 * the update on it, and its bool is the answer.
 */
#include "networking/turn_relay/rate_limit.hpp"

namespace networking::turn_relay {

bool check_rate_limit(RateLimitMap& limits, std::string_view key, std::uint64_t max_count,
                      std::chrono::steady_clock::duration window,
                      std::chrono::steady_clock::time_point now) {
  return limits.with_or_insert(
      key, [now] { return RateLimitEntry{0, now}; },
      [&](RateLimitEntry& entry) {
        // The comparison is strictly greater. With max_count 2 and a 1 s window, requests at 0 s
        // and 0.5 s pass and one at 0.8 s is refused. A request at exactly 1 s is still in the old
        // window, and one at 1.2 s starts a new window with count 1.
        if (now - entry.window_start > window) {
          entry = RateLimitEntry{1, now};
          return true;
        }
        if (entry.count < max_count) {
          ++entry.count;
          return true;
        }
        return false;
      });
}

bool check_rate_limit(RateLimitMap& limits, std::string_view key, std::uint64_t max_count,
                      std::chrono::steady_clock::duration window) {
  return check_rate_limit(limits, key, max_count, window, std::chrono::steady_clock::now());
}

}  // namespace networking::turn_relay
