/*
 * Builds the node's log filter from SYNCHRONIZER_LOG and installs process-wide logging, writing
 * any filter notices to standard error before that.
 */
#include "synchronizer_node/main/logging.hpp"

#include <unistd.h>

#include <cstdlib>

#include "synchronizer_node/main/log_target.hpp"

namespace synchronizer_node {

platform::log::Filter node_log_filter(const char* variable, std::vector<std::string>& notices) {
  // An unset variable is parsed as an empty string.
  platform::log::Filter filter =
      platform::log::parse_filter(variable != nullptr ? variable : "", notices);
  // It is added after the parsed directives, so the node's own target logs at Info whatever the
  // variable says.
  filter.add({std::string(kLogTarget), platform::log::Level::Info});
  return filter;
}

void install_logging() {
  std::vector<std::string> notices;
  platform::log::Filter filter = node_log_filter(std::getenv(kLogFilterVariable), notices);
  for (const auto& notice : notices) platform::write_all(STDERR_FILENO, notice + "\n");
  platform::log::install({std::move(filter), platform::log::colour_enabled(std::getenv("NO_COLOR"))});
}

}  // namespace synchronizer_node
