// The log target of the node program's top-level code (entry, start-up, status).
#pragma once

#include <string_view>

namespace synchronizer_node {

inline constexpr std::string_view kLogTarget = "synchronizer_node";

}  // namespace synchronizer_node
