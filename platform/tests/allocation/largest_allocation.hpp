// The largest single allocation a program has made: largest_allocation.cpp replaces the global
// operator new and delete to record it. Link that file only into a test binary of its own, and
// with the -Wno-mismatched-new-delete its operators need.
#pragma once

#include <cstddef>

namespace platform::test_support {

void reset_largest_allocation() noexcept;
std::size_t largest_allocation() noexcept;

}  // namespace platform::test_support
