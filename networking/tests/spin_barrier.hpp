// Lines threads up for a race: every thread leaves wait() within a few hundred nanoseconds of
// the others, far closer than a futex-based barrier wakes them, so a check-then-act window of a
// few instructions is hit. Reusable round after round.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace networking::test_support {

class SpinBarrier {
 public:
  explicit SpinBarrier(std::uint32_t threads) : threads_(threads) {}

  void wait() {
    const std::uint64_t round = round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
      arrived_.store(0, std::memory_order_relaxed);
      round_.store(round + 1, std::memory_order_release);
      return;
    }
    for (std::uint32_t spins = 0; round_.load(std::memory_order_acquire) == round; ++spins) {
      // On a machine with fewer cores than threads, give the others a turn now and then.
      if (spins % 1024 == 1023) std::this_thread::yield();
    }
  }

 private:
  const std::uint32_t threads_;
  std::atomic<std::uint32_t> arrived_{0};
  std::atomic<std::uint64_t> round_{0};
};

}  // namespace networking::test_support
