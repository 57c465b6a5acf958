// A table-driven command-line parser and help writer for programs driven by subcommands.
//
// The program describes its subcommands and their options as tables; the parser adds the
// `-h`/`--help` flag to the top level and to every subcommand, `-V`/`--version` to the top
// level, and a `help [COMMAND]` subcommand. Parsing either yields the matched subcommand
// with its option values, or an `Exit`: the text to print, where, and the exit status.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::cli {

inline constexpr int kExitUsage = 2;  // status of every usage error

// One option of a subcommand. Every option takes one text value per occurrence.
struct OptionSpec {
  char short_name = '\0';  // '\0': the option has a long form only
  std::string_view long_name{};  // without the leading "--"
  std::string_view value_name{};  // shown in angle brackets
  std::string_view help{};
  std::optional<std::string_view> default_value{};  // taken when the option is not given
  bool repeatable = false;  // may be given more than once; the values are collected
  char delimiter = '\0';  // each value is split at every such character; '\0': kept whole
};

struct CommandSpec {
  std::string_view name{};
  std::string_view about{};  // one line, in the command list and atop the command's help
  std::vector<OptionSpec> options{};  // in the order of the help text
};

struct ProgramSpec {
  std::string_view name{};
  std::string_view about{};
  std::string_view version{};
  std::vector<CommandSpec> commands{};  // the `help` subcommand is listed after these
};

// The end of a command line that runs no subcommand.
struct Exit {
  int status;  // 0 for help and version, kExitUsage for a usage error
  bool to_stderr;
  std::string text;  // complete, ending with a line feed
};

// The subcommand a command line chose and the values of its options. It refers into the
// ProgramSpec it was parsed with, which must outlive it.
class Matches {
 public:
  // `values` holds one entry per option of the command's table, in table order.
  Matches(const CommandSpec& command, std::vector<std::vector<std::string>> values);

  std::string_view command() const { return command_->name; }

  // Every value of the option in command-line order, split at its delimiter; empty when
  // the option was not given.
  const std::vector<std::string>& values(std::string_view long_name) const;

  // The option's value when it was given, else its default, else nothing.
  std::optional<std::string> value(std::string_view long_name) const;

 private:
  std::size_t index_of(std::string_view long_name) const;

  const CommandSpec* command_;
  std::vector<std::vector<std::string>> values_;
};

// Parses the arguments after the program path. Arguments are raw bytes; a value that is not
// valid UTF-8 is a usage error. With no arguments at all the top-level help is shown as a
// usage error.
std::variant<Matches, Exit> parse(const ProgramSpec& program, std::span<const std::string_view> args);

}  // namespace platform::cli
