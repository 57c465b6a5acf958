// A fixed-window request counter per key (a client address, say).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sharded_map.hpp"

namespace networking::turn_relay {

struct RateLimitEntry {
  // Requests counted in the current window.
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point window_start;
};

// Entries are never removed here: the serving side bounds the number of keys it feeds in.
using RateLimitMap = platform::ShardedMap<std::string, RateLimitEntry>;

// Counts one request for `key` and says whether it is allowed: at most `max_count` per window
// of `window`. A window runs from its first request; the first request more than `window`
// later starts a new one and counts as its first. A new key starts a window of count 0, so with
// `max_count` 0 it is refused until that window has run out once. The entry stays locked from
// lookup to answer.
bool check_rate_limit(RateLimitMap& limits, std::string_view key, std::uint64_t max_count,
                      std::chrono::steady_clock::duration window,
                      std::chrono::steady_clock::time_point now);
// The same at the steady clock's current instant.
bool check_rate_limit(RateLimitMap& limits, std::string_view key, std::uint64_t max_count,
                      std::chrono::steady_clock::duration window);

}  // namespace networking::turn_relay
