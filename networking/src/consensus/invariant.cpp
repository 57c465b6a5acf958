#include "networking/consensus/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace networking::consensus {

namespace invariant_detail {
std::atomic<bool> checks_on{false};
}  // namespace invariant_detail

void enable_invariant_checks() noexcept {
  invariant_detail::checks_on.store(true, std::memory_order_relaxed);
}

void invariant_failed(const char* condition, const char* file, int line,
                      const std::string& detail) noexcept {
  // Straight to standard error: the log's writer thread would not get to write a line before
  // the abort.
  std::fprintf(stderr, "consensus invariant broken at %s:%d: %s: %s\n", file, line, condition,
               detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace networking::consensus
