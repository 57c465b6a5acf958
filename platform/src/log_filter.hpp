// The log's levels and its filter: target=level directives, parsed from the text of an
// environment variable or a command-line option. Plain values; the filter in force is the one
// log::install() was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

// Most severe first; a directive at level L lets a statement through when its level <= L.
enum class Level : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// One filter directive: a level for every target starting with `target` (every target when
// absent).
struct Directive {
  std::optional<std::string> target;
  Level level = Level::Trace;

  friend bool operator==(const Directive&, const Directive&) = default;
};

// Parses one directive: a level name ("error", "warn", "info", "debug", "trace" or "off", any
// letter case), "target=level", or a target alone (every level). On failure returns nothing and
// sets `reason`.
std::optional<Directive> parse_directive(std::string_view piece, std::string& reason);

// A set of directives; the most specific one that covers a target decides (a longer target
// beats a shorter one, any target beats none; targets compare as plain text prefixes).
class Filter {
 public:
  Filter() = default;  // no directive: nothing is written

  // Adds a directive, replacing one for exactly the same target (or the one without a target).
  void add(Directive directive);

  bool enabled(std::string_view target, Level level) const;
  // The least severe level any directive lets through (Off when none does).
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Parses comma-separated directives, skipping empty pieces (a text that is not valid UTF-8
// counts as empty). A piece that does not parse is skipped and "ignoring `piece`: reason" is
// appended to `notices`. When no directive results, the filter holds the single directive
// "error".
Filter parse_filter(std::string_view text, std::vector<std::string>& notices);

}  // namespace platform::log
