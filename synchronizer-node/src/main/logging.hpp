// The node program's logging set-up: colours from NO_COLOR, the level filter from
// SYNCHRONIZER_LOG.
#pragma once

#include <string>
#include <vector>

#include "platform/log.hpp"

namespace synchronizer_node {

inline constexpr const char* kLogFilterVariable = "SYNCHRONIZER_LOG";

// The filter from the value of SYNCHRONIZER_LOG (nullptr when unset; a value that is not valid
// UTF-8 counts as empty): its directives, or "error" when it yields none, and then always
// "synchronizer_node=info", which replaces a directive for exactly that target. Pieces that do
// not parse are skipped with a notice in `notices`.
platform::log::Filter node_log_filter(const char* variable, std::vector<std::string>& notices);

// Installs the process-wide logging from the environment; notices go to standard error.
void install_logging();

}  // namespace synchronizer_node
