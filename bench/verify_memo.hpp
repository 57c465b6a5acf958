// How many signatures the long simulation runs verified and how many they answered from memory
// (verify_memo.cpp).
#pragma once

#include <cstdint>

struct VerifyMemoCounts {
  std::uint64_t checked = 0;
  std::uint64_t remembered = 0;
};

VerifyMemoCounts verify_memo_counts() noexcept;
