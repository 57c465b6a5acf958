/*
 * Checks which log statements pass the filter that node_log_filter builds from a directive string
 * taken like an environment variable, and how many notices it reports for directives it cannot
 * use. Each case pairs a variable value, or none, with targets and levels, and states whether a
 * statement there is written.
 */
#include "synchronizer_node/main/logging.hpp"

#include <gtest/gtest.h>

namespace {

using platform::log::Level;

// The node's own target and two of its submodules, followed by targets from other libraries.
constexpr std::string_view kNode = "synchronizer_node";
constexpr std::string_view kPellart = "synchronizer_node::pellart_compat";
constexpr std::string_view kTransport = "synchronizer_node::transport_server";
constexpr std::string_view kDiscovery = "networking::discovery_client";
constexpr std::string_view kPlatform = "platform::http_client";

struct Statement {
  std::string_view target;
  Level level;
  bool written;
};

struct FilterCase {
  const char* variable;  // nullptr: unset
  // Only the malformed "a=b=c" directive yields a notice in these cases.
  std::size_t notices;
  std::vector<Statement> statements;
};

TEST(NodeLogFilter, WhatIsWritten) {
  // Unset, empty or unreadable input leaves every other target at ERROR. The node target stays at
  // INFO whatever the variable says, and so do its submodules unless named alone. Once the
  // variable yields any usable directive, "off" included, the ERROR default for other targets no
  // longer applies.
  const FilterCase cases[] = {
      {nullptr,
       0,
       {{kNode, Level::Info, true},
        {kNode, Level::Debug, false},
        {kTransport, Level::Info, true},
        {kDiscovery, Level::Warn, false},
        {kDiscovery, Level::Error, true},
        {kPlatform, Level::Error, true}}},
      {"", 0, {{kNode, Level::Info, true}, {kDiscovery, Level::Error, true}}},
      // The fixed directive replaces the variable's directive for exactly that target, and no
      // ERROR default applies because the variable yielded a directive.
      {"synchronizer_node=debug",
       0,
       {{kNode, Level::Debug, false},
        {kPellart, Level::Debug, false},
        {kNode, Level::Info, true},
        {kDiscovery, Level::Error, false}}},
      {"synchronizer_node::pellart_compat=debug",
       0,
       {{kPellart, Level::Debug, true},
        {kPellart, Level::Trace, false},
        {kTransport, Level::Debug, false},
        {kTransport, Level::Info, true},
        {kDiscovery, Level::Error, false},
        {kPlatform, Level::Error, false}}},
      {"a=b=c,warn",
       1,
       {{kDiscovery, Level::Warn, true},
        {kDiscovery, Level::Info, false},
        {kPellart, Level::Info, true},
        {kPellart, Level::Debug, false}}},
      {"debug",
       0,
       {{kDiscovery, Level::Debug, true},
        {kDiscovery, Level::Trace, false},
        {kNode, Level::Debug, false},
        {kNode, Level::Info, true}}},
      {"off", 0, {{kDiscovery, Level::Error, false}, {kNode, Level::Info, true}}},
      {"\xff", 0, {{kDiscovery, Level::Error, true}, {kDiscovery, Level::Warn, false}}},
  };
  for (const auto& c : cases) {
    const std::string name = c.variable == nullptr ? "(unset)" : c.variable;
    std::vector<std::string> notices;
    // `notices` starts empty and is filled by the call, one entry per unusable directive.
    const auto filter = synchronizer_node::node_log_filter(c.variable, notices);
    EXPECT_EQ(notices.size(), c.notices) << name;
    for (const auto& s : c.statements) {
      EXPECT_EQ(filter.enabled(s.target, s.level), s.written)
          << name << ": " << s.target << " at level " << static_cast<int>(s.level);
    }
  }
}

}  // namespace
