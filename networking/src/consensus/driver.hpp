// What the engine's drivers are given: how often the liveness round runs, how fast the leader
// proposes, and what a received view-change message came to.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace networking::consensus {

// View-change requests are kept for at most this many views above the current one; a request
// further ahead is refused, as blocks too far ahead are.
inline constexpr std::uint64_t kMaxViewChangeAhead = 1025;

struct DriverConfig {
  // How often the liveness round (leader timeout, view change, aged pending blocks, block
  // production) runs.
  std::chrono::milliseconds tick{1000};
  // The leader proposes the next block no sooner than this after the last commit; zero proposes
  // as soon as the previous block commits.
  std::chrono::nanoseconds block_interval{std::chrono::seconds(1)};
  // How many heights up to the committed one keep their recorded votes for equivocation
  // checks; older ones are dropped each round, so the record stays bounded. Evidence and
  // ejections are kept regardless.
  std::uint64_t vote_history = 1024;
};

// What process_view_change did with a message.
enum class ViewChangeVerdict {
  // Counted for its view; no quorum for it yet.
  Counted,
  // Counted, and its view reached the quorum: the engine moved to it.
  Advanced,
  // Its digest does not match its fields.
  Invalid,
  // The peer that delivered it is not bound to the validator it names, under that validator's
  // trusted key.
  Unbound,
  // It names no eligible validator (unlisted, ejected, below the stake or without an endpoint).
  NotEligible,
  // For the current view or one below it.
  Stale,
  // More than kMaxViewChangeAhead views ahead.
  TooFarAhead,
  // Its sender's certificate is for a height above this validator's committed height.
  Ahead,
};

std::string_view to_string(ViewChangeVerdict verdict) noexcept;

}  // namespace networking::consensus
