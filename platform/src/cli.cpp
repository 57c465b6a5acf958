/*
 * Turns a command line into either the chosen subcommand with its option values or an `Exit`
 * carrying the text, stream and status to end with. A `Parser` walks the arguments once with the
 * cursor `next_`. `run` reads the first argument and sends positionals to `help_command` or
 * `parse_command`, and anything else to the built-in flags. `parse_command` collects values in
 * vectors indexed like the command's option table and hands them to `Matches`. Every failure is
 * built by `usage_error`, which pairs the message with the usage line of the level being parsed.
 */
#include "platform/cli.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace platform::cli {
namespace {

// Texts of what the parser adds to every program.
constexpr std::string_view kHelpAbout = "Print help";
constexpr std::string_view kVersionAbout = "Print version";
constexpr std::string_view kHelpCommand = "help";
constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpCommandArg = "[COMMAND]";
constexpr std::string_view kHelpCommandArgAbout = "Print help for the subcommand(s)";


// Byte length of the UTF-8 sequence that starts with `lead`, in valid UTF-8.
std::size_t sequence_length(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte < 0x80) return 1;
  if (byte < 0xE0) return 2;
  if (byte < 0xF0) return 3;
  return 4;
}

// One argument as the grammar sees it: "--name", "--name=value", "-c", "-cvalue", or a
// positional word (which includes a lone "-").
struct Token {
  enum class Kind { kLong, kShort, kPositional } kind;
  std::string_view name;  // option name without dashes, or the whole positional word
  std::optional<std::string_view> attached;  // value joined by "=" or attached to a short

  // How the option is named in messages.
  std::string display() const {
    return std::string(kind == Kind::kLong ? "--" : "-") + std::string(name);
  }
};

// Whether `arg` is an option rather than a value; an option never takes such an argument
// as its value.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// "--out=a=b" splits at the first '=' into name "out" and value "a=b". "-ovalue" gives name "o"
// and attached "value". A bare "--" fails the size test and becomes a short token named "-", which
// no option matches. A lone "-" is positional.
Token classify(std::string_view arg) {
  if (arg.size() > 2 && arg.starts_with("--")) {
    const std::string_view body = arg.substr(2);
    const std::size_t eq = body.find('=');
    if (eq == std::string_view::npos) return {Token::Kind::kLong, body, std::nullopt};
    return {Token::Kind::kLong, body.substr(0, eq), body.substr(eq + 1)};
  }
  if (looks_like_option(arg)) {
    const std::string_view body = arg.substr(1);
    // `min` keeps the name inside `body` even if the lead byte claims more bytes than remain.
    const std::size_t length = std::min(sequence_length(body.front()), body.size());
    std::optional<std::string_view> attached;
    if (body.size() > length) attached = body.substr(length);
    return {Token::Kind::kShort, body.substr(0, length), attached};
  }
  return {Token::Kind::kPositional, arg, std::nullopt};
}

// A short name of '\0' never matches a short token, so such an option can only be given in its
// long form.
bool is_flag(const Token& token, char short_name, std::string_view long_name) {
  if (token.kind == Token::Kind::kLong) return token.name == long_name;
  return token.kind == Token::Kind::kShort && short_name != '\0' &&
         token.name == std::string_view(&short_name, 1);
}

std::string option_display(const OptionSpec& option) {
  std::string text = "--" + std::string(option.long_name);
  if (!option.value_name.empty()) text += " <" + std::string(option.value_name) + ">";
  return text;
}

using Rows = std::vector<std::pair<std::string, std::string_view>>;

// A titled list whose second column starts two spaces after the widest first column.
std::string section(std::string_view title, const Rows& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string text = std::string(title) + ":\n";
  for (const auto& [left, right] : rows) {
    // The padding lines up the second column: with a widest entry of 10 bytes, a 4-byte entry gets
    // 8 spaces.
    text += "  " + left + std::string(width - left.size() + 2, ' ');
    text += right;
    text += '\n';
  }
  return text;
}

std::string option_row(char short_name, std::string_view rest) {
  // "-h, " and the four spaces are the same width, so long names line up whether or not the option
  // has a short form.
  std::string left = short_name != '\0' ? std::string{'-', short_name, ',', ' '} : "    ";
  return left + std::string(rest);
}

// Paragraphs separated by blank lines: the about line, the usage line, then the sections.
std::string help_page(std::string_view about, std::string_view usage,
                      const std::vector<std::string>& sections) {
  std::string text;
  if (!about.empty()) text += std::string(about) + "\n\n";
  text += "Usage: " + std::string(usage) + "\n";
  for (const auto& body : sections) text += "\n" + body;
  return text;
}

class Parser {
 public:
  Parser(const ProgramSpec& program, std::span<const std::string_view> args)
      : program_(program), args_(args) {}

  std::variant<Matches, Exit> run() {
    // A bare invocation prints the top-level help to standard error with status 2, unlike `help`,
    // which prints it with status 0.
    if (args_.empty()) return Exit{kExitUsage, true, program_help()};
    // Only the first argument is read at the top level; every later argument is parsed by the
    // subcommand chosen here.
    const std::string_view arg = args_[next_++];
    if (!is_valid_utf8(arg)) return invalid_utf8(top_usage());
    const Token token = classify(arg);
    if (token.kind == Token::Kind::kPositional) {
      if (token.name == kHelpCommand) return help_command();
      if (const CommandSpec* command = find_command(token.name)) return parse_command(*command);
      return usage_error("unrecognized subcommand '" + std::string(arg) + "'", top_usage());
    }
    // The usage line is built once and shared by both built-in flag checks.
    const std::string usage = top_usage();
    if (auto exit = builtin_flag(token, 'h', "help", usage, [&] { return program_help(); })) {
      return *std::move(exit);
    }
    if (auto exit = builtin_flag(token, 'V', "version", usage, [&] {
          return std::string(program_.name) + " " + std::string(program_.version) + "\n";
        })) {
      return *std::move(exit);
    }
    // Positionals returned earlier, so this is an option token that matches neither built-in flag,
    // such as "-x".
    return unexpected_argument(token.display(), usage);
  }

 private:
  std::variant<Matches, Exit> parse_command(const CommandSpec& command) {
    const std::string usage = command_usage(command);
    // Both vectors run parallel to `command.options`, so an option's table index selects its slot
    // in each.
    std::vector<std::vector<std::string>> values(command.options.size());
    std::vector<int> occurrences(command.options.size(), 0);
    while (next_ < args_.size()) {
      const std::string_view arg = args_[next_++];
      if (!is_valid_utf8(arg)) return invalid_utf8(usage);
      const Token token = classify(arg);
      // Subcommands take no positional arguments.
      if (token.kind == Token::Kind::kPositional) return unexpected_argument(arg, usage);
      if (auto exit = builtin_flag(token, 'h', "help", usage, [&] { return command_help(command); })) {
        return *std::move(exit);
      }

      const auto found = std::find_if(command.options.begin(), command.options.end(),
                                      [&](const OptionSpec& option) {
                                        return is_flag(token, option.short_name, option.long_name);
                                      });
      if (found == command.options.end()) return unexpected_argument(token.display(), usage);
      const OptionSpec& option = *found;
      const auto index = static_cast<std::size_t>(found - command.options.begin());

      std::string_view value;
      if (token.attached) {
        value = *token.attached;
      } else if (next_ < args_.size() && !looks_like_option(args_[next_])) {
        value = args_[next_++];
        if (!is_valid_utf8(value)) return invalid_utf8(usage);
      } else {
        return usage_error(
            "a value is required for '" + option_display(option) + "' but none was supplied", usage);
      }
      // Occurrences are counted, not values: one occurrence of "a,b" counts once even though it
      // yields two values.
      if (++occurrences[index] > 1 && !option.repeatable) {
        return usage_error(
            "the argument '" + option_display(option) + "' cannot be used multiple times", usage);
      }
      append(values[index], value, option.delimiter);
    }
    return Matches(command, std::move(values));
  }

  // `help [COMMAND]`: the help of the program or of one subcommand, on standard output.
  std::variant<Matches, Exit> help_command() {
    const std::string usage = std::string(program_.name) + " " + std::string(kHelpCommand) + " " +
                              std::string(kHelpCommandArg);
    std::optional<std::string> page;
    while (next_ < args_.size()) {
      const std::string_view arg = args_[next_++];
      if (!is_valid_utf8(arg)) return invalid_utf8(usage);
      const Token token = classify(arg);
      if (token.kind != Token::Kind::kPositional) {
        if (auto exit = builtin_flag(token, 'h', "help", usage, [&] { return help_command_help(usage); })) {
          return *std::move(exit);
        }
        return unexpected_argument(token.display(), usage);
      }
      // A second positional, as in "help a b", is an error.
      if (page) return unexpected_argument(arg, usage);
      if (arg == kHelpCommand) {
        page = help_command_help(usage);
      } else if (const CommandSpec* command = find_command(arg)) {
        page = command_help(*command);
      } else {
        // An unknown name is reported with the top-level usage, not the usage of `help`.
        return usage_error("unrecognized subcommand '" + std::string(arg) + "'", top_usage());
      }
    }
    // With no argument the program's help is printed, to standard output with status 0.
    return Exit{0, false, page ? *std::move(page) : program_help()};
  }

  // A built-in flag (`-h`/`--help`, `-V`/`--version`): its page on standard output. A
  // cluster such as "-hx" still counts as the flag, which is acted on where it stands.
  template <typename Page>
  static std::optional<Exit> builtin_flag(const Token& token, char short_name,
                                          std::string_view long_name, std::string_view usage,
                                          Page page) {
    // In a cluster such as "-hx" the attached "x" is ignored, but a value attached to the long
    // form is an error.
    if (!is_flag(token, short_name, long_name)) return std::nullopt;
    if (token.kind == Token::Kind::kLong && token.attached) {
      return usage_error("unexpected value '" + std::string(*token.attached) + "' for '--" +
                             std::string(long_name) + "' found; no more were expected",
                         usage);
    }
    return Exit{0, false, page()};
  }

  const CommandSpec* find_command(std::string_view name) const {
    for (const auto& command : program_.commands) {
      if (command.name == name) return &command;
    }
    return nullptr;
  }

  // Splitting example with ',': "a,,b" gives "a", "" and "b"; "a," gives "a" and ""; an empty
  // value gives one empty string.
  static void append(std::vector<std::string>& into, std::string_view value, char delimiter) {
    if (delimiter == '\0') {
      into.emplace_back(value);
      return;
    }
    for (;;) {
      const std::size_t at = value.find(delimiter);
      into.emplace_back(value.substr(0, at));
      if (at == std::string_view::npos) return;
      value.remove_prefix(at + 1);
    }
  }

  std::string top_usage() const { return std::string(program_.name) + " <COMMAND>"; }

  std::string command_usage(const CommandSpec& command) const {
    std::string usage = std::string(program_.name) + " " + std::string(command.name);
    if (!command.options.empty()) usage += " [OPTIONS]";
    return usage;
  }

  // The `help` subcommand always comes after the program's own commands.
  std::string program_help() const {
    Rows commands;
    for (const auto& command : program_.commands) commands.emplace_back(command.name, command.about);
    commands.emplace_back(kHelpCommand, kHelpCommandAbout);
    const Rows options = {{option_row('h', "--help"), kHelpAbout},
                          {option_row('V', "--version"), kVersionAbout}};
    return help_page(program_.about, top_usage(),
                     {section("Commands", commands), section("Options", options)});
  }

  std::string command_help(const CommandSpec& command) const {
    // `reserve` keeps `push_back` from reallocating, which would move the strings that the earlier
    // rows' `string_view`s point into. `helps` must also stay alive until `section` has copied the
    // text.
    std::vector<std::string> helps;  // owns the texts that carry a default
    helps.reserve(command.options.size());
    Rows options;
    for (const auto& option : command.options) {
      std::string help(option.help);
      if (option.default_value) {
        if (!help.empty()) help += ' ';
        // For example, help "Port" with default "80" becomes "Port [default: 80]".
        help.append("[default: ").append(*option.default_value).append("]");
      }
      helps.push_back(std::move(help));
      options.emplace_back(option_row(option.short_name, option_display(option)), helps.back());
    }
    options.emplace_back(option_row('h', "--help"), kHelpAbout);
    return help_page(command.about, command_usage(command), {section("Options", options)});
  }

  static std::string help_command_help(std::string_view usage) {
    return help_page(kHelpCommandAbout, usage,
                     {section("Arguments", {{std::string(kHelpCommandArg), kHelpCommandArgAbout}}),
                      section("Options", {{option_row('h', "--help"), kHelpAbout}})});
  }

  // Each usage error goes to standard error with status `kExitUsage`, and its text ends in a line
  // feed as `Exit` requires.
  static Exit usage_error(std::string_view message, std::string_view usage) {
    return Exit{kExitUsage, true,
                "error: " + std::string(message) + "\n\nUsage: " + std::string(usage) +
                    "\n\nFor more information, try '--help'.\n"};
  }

  static Exit unexpected_argument(std::string_view arg, std::string_view usage) {
    return usage_error("unexpected argument '" + std::string(arg) + "' found", usage);
  }

  static Exit invalid_utf8(std::string_view usage) {
    return usage_error("invalid UTF-8 was detected in one or more arguments", usage);
  }

  // This is a reference, so a Parser must not outlive the spec it was built with.
  const ProgramSpec& program_;
  std::span<const std::string_view> args_;
  std::size_t next_ = 0;  // the next argument to read
};

}  // namespace

// `values` may come in with fewer entries than there are options; `resize` makes sure there is one
// per option, so `index_of` results can always be used as indices.
Matches::Matches(const CommandSpec& command, std::vector<std::vector<std::string>> values)
    : command_(&command), values_(std::move(values)) {
  values_.resize(command.options.size());
}

// Searches by long name only and takes the first match. A name missing from the table throws
// `std::invalid_argument`: that is a mistake in the calling program, not in the user's input.
std::size_t Matches::index_of(std::string_view long_name) const {
  const auto& options = command_->options;
  const auto found = std::find_if(options.begin(), options.end(), [&](const OptionSpec& option) {
    return option.long_name == long_name;
  });
  if (found == options.end()) {
    throw std::invalid_argument("no option --" + std::string(long_name) + " in command " +
                                std::string(command_->name));
  }
  return static_cast<std::size_t>(found - options.begin());
}

const std::vector<std::string>& Matches::values(std::string_view long_name) const {
  return values_[index_of(long_name)];
}

// Only the first value is returned, even for repeatable or split options. The default is used only
// when the option was not given at all.
std::optional<std::string> Matches::value(std::string_view long_name) const {
  const std::size_t index = index_of(long_name);
  if (!values_[index].empty()) return values_[index].front();
  if (const auto& fallback = command_->options[index].default_value) return std::string(*fallback);
  return std::nullopt;
}

// Each call builds a fresh Parser, so its cursor always starts at the first argument.
std::variant<Matches, Exit> parse(const ProgramSpec& program, std::span<const std::string_view> args) {
  return Parser(program, args).run();
}

}  // namespace platform::cli
