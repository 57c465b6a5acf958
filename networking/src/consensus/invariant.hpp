// Checks of what only a bug in the engine can break: a committed height that goes back, a
// second certificate or block at one height, a vote counted twice.
//
// Compiled into every tree; checked where CONSENSUS_INVARIANTS is defined (the sanitizer trees
// define it for every file) and, elsewhere, once enable_invariant_checks() has been called (the
// consensus simulation does, so its runs in the Release tree check them too). Off otherwise,
// at the cost of one relaxed load per check; the condition and the message are then not
// evaluated. A failed check writes what broke to standard error and aborts the process.
#pragma once

#include <atomic>
#include <string>

#include <fmt/format.h>

namespace networking::consensus {

namespace invariant_detail {
extern std::atomic<bool> checks_on;
}  // namespace invariant_detail

// From now on, for the rest of the process.
void enable_invariant_checks() noexcept;

inline bool invariant_checks_enabled() noexcept {
#if defined(CONSENSUS_INVARIANTS)
  return true;
#else
  return invariant_detail::checks_on.load(std::memory_order_relaxed);
#endif
}

[[noreturn]] void invariant_failed(const char* condition, const char* file, int line,
                                   const std::string& detail) noexcept;

}  // namespace networking::consensus

// CONSENSUS_INVARIANT(condition, "format", args...): the message says what was found.
#define CONSENSUS_INVARIANT(condition, ...)                                                     \
  do {                                                                                          \
    if (::networking::consensus::invariant_checks_enabled() && !(condition)) {                  \
      ::networking::consensus::invariant_failed(#condition, __FILE__, __LINE__,                 \
                                                fmt::format(__VA_ARGS__));                      \
    }                                                                                           \
  } while (false)
