#include "platform/log_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using platform::log::Level;

TEST(ParseDirective, Forms) {
  struct Case {
    std::string_view piece;
    std::optional<platform::log::Directive> directive;
    std::string_view reason_part;  // when it does not parse
  };
  const Case cases[] = {
      {"warn", platform::log::Directive{std::nullopt, Level::Warn}, ""},
      {"DeBuG", platform::log::Directive{std::nullopt, Level::Debug}, ""},
      {"off", platform::log::Directive{std::nullopt, Level::Off}, ""},
      {"networking::p2p=TRACE",
       platform::log::Directive{std::string("networking::p2p"), Level::Trace}, ""},
      {"synchronizer_node", platform::log::Directive{std::string("synchronizer_node"), Level::Trace},
       ""},
      {"a=b=c", std::nullopt, "invalid level `b=c`"},
      {"=info", std::nullopt, "missing target"},
      {"x=", std::nullopt, "missing level"},
      {"x=loud", std::nullopt, "invalid level `loud`"},
      {"a[span]=info", std::nullopt, "invalid target `a[span]`"},
      {"foo bar", std::nullopt, "neither a level name"},
  };
  for (const auto& c : cases) {
    std::string reason;
    const auto directive = platform::log::parse_directive(c.piece, reason);
    EXPECT_EQ(directive, c.directive) << c.piece;
    if (!c.directive) {
      EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
    }
  }
}

TEST(ParseFilter, NoticesAndDefault) {
  struct Case {
    std::string_view text;
    std::vector<std::string> notices;
    std::vector<platform::log::Directive> directives;
  };
  const platform::log::Directive error_default{std::nullopt, Level::Error};
  const Case cases[] = {
      {"", {}, {error_default}},
      {",, ,", {}, {error_default}},
      {"a=b=c,warn",
       {"ignoring `a=b=c`: invalid level `b=c`: expected error, warn, info, debug, trace or off"},
       {{std::nullopt, Level::Warn}}},
      {"=x", {"ignoring `=x`: missing target before `=`"}, {error_default}},
      // The later directive for the same target wins.
      {"x=info, debug ,x=warn", {}, {{"x", Level::Warn}, {std::nullopt, Level::Debug}}},
      // Text that is not UTF-8 counts as empty.
      {"\xff" "debug", {}, {error_default}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notices;
    const auto filter = platform::log::parse_filter(c.text, notices);
    EXPECT_EQ(notices, c.notices) << c.text;
    EXPECT_EQ(filter.directives(), c.directives) << c.text;
  }
}

TEST(Filter, MostSpecificPrefixDecides) {
  struct Case {
    std::string_view filter;
    std::string_view target;
    Level level;
    bool written;
  };
  const Case cases[] = {
      {"warn,net=debug,net::p2p=error", "net::gossip", Level::Debug, true},
      {"warn,net=debug,net::p2p=error", "net::p2p", Level::Warn, false},
      {"warn,net=debug,net::p2p=error", "net::p2p::dht", Level::Error, true},
      {"warn,net=debug,net::p2p=error", "other", Level::Warn, true},
      {"warn,net=debug,net::p2p=error", "other", Level::Info, false},
      // Plain text prefix: "net" also covers "network".
      {"error,net=info", "network", Level::Info, true},
      {"net", "net::x", Level::Trace, true},
      {"net", "other", Level::Error, false},
      {"net=off,info", "net", Level::Error, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notices;
    const auto filter = platform::log::parse_filter(c.filter, notices);
    EXPECT_EQ(filter.enabled(c.target, c.level), c.written)
        << c.filter << " " << c.target << " " << static_cast<int>(c.level);
  }
}

}  // namespace
