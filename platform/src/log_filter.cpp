/*
 * Parses filter text into directives and decides whether a target and level pass. parse_filter()
 * splits the text at commas, trims each piece and hands it to parse_directive(), keeping a notice
 * for each piece that fails. Filter::add() keeps one directive per target, and Filter::enabled()
 * lets the longest matching target prefix decide.
 */
#include "platform/log_filter.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace platform::log {

namespace {

// Indexed by Level's numeric value, so the order must follow the enum: off is 0, trace is 5.
constexpr std::array<std::string_view, 6> kLevelNames = {"off",   "error", "warn",
                                                         "info",  "debug", "trace"};

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    const std::string_view name = kLevelNames[i];
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < text.size() && same; ++k) {
      const char c = text[k];
      // ASCII-only case folding: "INFO" and "Info" both match info, and other bytes compare as
      // they stand.
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == name[k];
    }
    if (same) return static_cast<Level>(i);
  }
  return std::nullopt;
}

// Module paths: letters, digits, "_", ":", "-" and ".".
bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<Directive> parse_directive(std::string_view piece, std::string& reason) {
  const std::size_t equals = piece.find('=');
  if (equals == std::string_view::npos) {
    if (auto level = parse_level(piece)) return Directive{std::nullopt, *level};
    // A level name is tried first, so "info" alone sets the default level and never names a
    // target; any other bare target admits every level.
    if (is_target(piece)) return Directive{std::string(piece), Level::Trace};
    reason = "neither a level name (error, warn, info, debug, trace, off) nor a target";
    return std::nullopt;
  }
  // Splits at the first '=': "a=b=c" gives target a and level text "b=c", which then fails as a
  // level.
  const std::string_view target = piece.substr(0, equals);
  const std::string_view level_text = piece.substr(equals + 1);
  if (target.empty()) {
    reason = "missing target before `=`";
    return std::nullopt;
  }
  if (!is_target(target)) {
    reason = fmt::format("invalid target `{}`: expected letters, digits, `_`, `:`, `-` or `.`",
                         target);
    return std::nullopt;
  }
  if (level_text.empty()) {
    reason = "missing level after `=`";
    return std::nullopt;
  }
  const auto level = parse_level(level_text);
  if (!level) {
    reason = fmt::format("invalid level `{}`: expected error, warn, info, debug, trace or off",
                         level_text);
    return std::nullopt;
  }
  return Directive{std::string(target), *level};
}

void Filter::add(Directive directive) {
  for (auto& existing : directives_) {
    if (existing.target == directive.target) {
      existing = std::move(directive);
      return;
    }
  }
  directives_.push_back(std::move(directive));
}

bool Filter::enabled(std::string_view target, Level level) const {
  if (level == Level::Off) return false;
  const Directive* best = nullptr;
  std::size_t best_rank = 0;  // 1 for no target, target length + 2 otherwise
  for (const auto& directive : directives_) {
    std::size_t rank = 1;
    if (directive.target) {
      // Plain text prefix: a directive for "sync" also covers "synchronizer_node".
      if (!target.starts_with(*directive.target)) continue;
      rank = directive.target->size() + 2;
    }
    if (rank > best_rank) {
      best = &directive;
      best_rank = rank;
    }
  }
  // E.g. with "error" and "net=debug", target "net::tcp" at Info picks net (rank 5) and passes;
  // "db" at Info falls back to the default and fails.
  return best != nullptr && level <= best->level;
}

Level Filter::max_level() const {
  Level max = Level::Off;
  // Relies on Level's numeric order; Off when there are no directives.
  for (const auto& directive : directives_) max = std::max(max, directive.level);
  return max;
}

Filter parse_filter(std::string_view text, std::vector<std::string>& notices) {
  Filter filter;
  bool any = false;
  // Invalid UTF-8 is dropped whole, giving only the default error directive and no notice.
  if (!is_valid_utf8(text)) text = {};
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      std::string reason;
      if (auto directive = parse_directive(piece, reason)) {
        filter.add(std::move(*directive));
        any = true;
      } else {
        notices.push_back(fmt::format("ignoring `{}`: {}", piece, reason));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Also reached when every piece failed, so a text of only bad directives still lets errors
  // through.
  if (!any) filter.add({std::nullopt, Level::Error});
  return filter;
}

}  // namespace platform::log
