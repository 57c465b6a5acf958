// The program's version, shown by --version and served by /health.
#pragma once

#include <string_view>

namespace synchronizer_node {

inline constexpr std::string_view kProgramVersion = "0.1.47";

}  // namespace synchronizer_node
