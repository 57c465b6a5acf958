/*
 * Tests the command-line parser against a fixed program spec that has subcommands run and noop
 * plus a built-in help command. parse returns either Matches, holding the chosen command and its
 * option values, or an Exit holding a status, the output stream and the exact text to print. The
 * tables cover help and version output, the wording and usage line of each usage error, every
 * accepted way of giving an option value, repeatable options split at a delimiter, and the UTF-8
 * check applied to arguments.
 */
#include "platform/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::cli {
namespace {

const ProgramSpec& tool() {
  // Static, so the spec is built once and the returned reference stays valid across all calls.
  static const ProgramSpec definition{
      .name = "tool",
      .about = "A tool",
      .version = "2.3.4",
      .commands = {
          {.name = "run",
           .about = "Run the job",
           .options = {{.short_name = 'n', .long_name = "name", .value_name = "NAME", .help = "Job name"},
                       {.long_name = "level",
                        .value_name = "LEVEL",
                        .help = "Log level",
                        .default_value = "3"},
                       {.short_name = 't',
                        .long_name = "tag",
                        .value_name = "TAG",
                        .help = "Tags",
                        .repeatable = true,
                        .delimiter = ';'}}},
          {.name = "noop", .about = "Do nothing"},
      }};
  return definition;
}

std::variant<Matches, Exit> run(const std::vector<std::string>& args) {
  // The views refer to the strings in args, which outlive the parse call.
  const std::vector<std::string_view> views(args.begin(), args.end());
  return parse(tool(), views);
}

Exit exit_of(const std::vector<std::string>& args) {
  auto parsed = run(args);
  if (auto* exit = std::get_if<Exit>(&parsed)) return *exit;
  ADD_FAILURE() << "parsed without an exit";
  // A default Exit is returned after recording the failure, so the table loop goes on to check the
  // other cases.
  return {};
}

Matches matches_of(const std::vector<std::string>& args) {
  auto parsed = run(args);
  if (auto* exit = std::get_if<Exit>(&parsed)) {
    ADD_FAILURE() << "exited with " << exit->status << ": " << exit->text;
  }
  // If parse ended with an Exit, the failure is recorded first and then std::get throws
  // bad_variant_access.
  return std::get<Matches>(parsed);
}

std::string usage_error(std::string_view message, std::string_view usage) {
  // For example, usage_error("x", "tool noop") gives "error: x", a blank line, "Usage: tool noop",
  // a blank line and the --help hint, each ending in a newline.
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(usage) +
         "\n\nFor more information, try '--help'.\n";
}

// Commands and options are each padded to a common column, two spaces past the longest entry; help
// is listed as a command, and version appears only at the top level.
constexpr std::string_view kTopHelp =
    "A tool\n"
    "\n"
    "Usage: tool <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  run   Run the job\n"
    "  noop  Do nothing\n"
    "  help  Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// An option without a short name is indented six spaces so that its long name lines up with the
// others. default_value is shown in brackets, and -h is added after the spec's own options.
constexpr std::string_view kRunHelp =
    "Run the job\n"
    "\n"
    "Usage: tool run [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -n, --name <NAME>    Job name\n"
    "      --level <LEVEL>  Log level [default: 3]\n"
    "  -t, --tag <TAG>      Tags\n"
    "  -h, --help           Print help\n";

constexpr std::string_view kNoopHelp =
    "Do nothing\n"
    "\n"
    "Usage: tool noop\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// The help command takes one optional COMMAND positional.
constexpr std::string_view kHelpHelp =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: tool help [COMMAND]\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]  Print help for the subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// to_stderr is true for usage errors and for the bare invocation; help and version go to stdout
// with status 0.
struct ExitCase {
  std::vector<std::string> args;
  int status;
  bool to_stderr;
  std::string text;
};

TEST(CliParse, EndsWithTheExpectedExit) {
  const std::string top = "tool <COMMAND>";
  const std::string run_usage = "tool run [OPTIONS]";
  const std::string help_usage = "tool help [COMMAND]";
  // In these cases an empty argument list prints top help with status 2, and -Vh prints the
  // version because -V comes first. run -hx reaches -h before x is examined. --bogus=1 is reported
  // without its value. A lone - is taken as a subcommand name. An option placed before the
  // subcommand is rejected at the top level, and a value that starts with a dash is refused unless
  // it is exactly -.
  const std::vector<ExitCase> cases = {
      {{}, 2, true, std::string(kTopHelp)},
      {{"-h"}, 0, false, std::string(kTopHelp)},
      {{"--help"}, 0, false, std::string(kTopHelp)},
      {{"help"}, 0, false, std::string(kTopHelp)},
      {{"-V"}, 0, false, "tool 2.3.4\n"},
      {{"--version"}, 0, false, "tool 2.3.4\n"},
      {{"-Vh"}, 0, false, "tool 2.3.4\n"},
      {{"run", "--help"}, 0, false, std::string(kRunHelp)},
      {{"run", "-n", "x", "-h"}, 0, false, std::string(kRunHelp)},
      {{"run", "-hx"}, 0, false, std::string(kRunHelp)},
      {{"help", "run"}, 0, false, std::string(kRunHelp)},
      {{"noop", "-h"}, 0, false, std::string(kNoopHelp)},
      {{"help", "noop"}, 0, false, std::string(kNoopHelp)},
      {{"help", "help"}, 0, false, std::string(kHelpHelp)},
      {{"help", "--help"}, 0, false, std::string(kHelpHelp)},
      // Usage errors.
      {{"--bogus"}, 2, true, usage_error("unexpected argument '--bogus' found", top)},
      {{"--bogus=1"}, 2, true, usage_error("unexpected argument '--bogus' found", top)},
      {{"-x"}, 2, true, usage_error("unexpected argument '-x' found", top)},
      {{"--"}, 2, true, usage_error("unexpected argument '--' found", top)},
      {{"--help=yes"}, 2, true,
       usage_error("unexpected value 'yes' for '--help' found; no more were expected", top)},
      {{"walk"}, 2, true, usage_error("unrecognized subcommand 'walk'", top)},
      {{"-"}, 2, true, usage_error("unrecognized subcommand '-'", top)},
      {{"--name", "x", "run"}, 2, true, usage_error("unexpected argument '--name' found", top)},
      {{"run", "-V"}, 2, true, usage_error("unexpected argument '-V' found", run_usage)},
      {{"run", "--version"}, 2, true, usage_error("unexpected argument '--version' found", run_usage)},
      {{"run", "extra"}, 2, true, usage_error("unexpected argument 'extra' found", run_usage)},
      {{"run", "-\xc3\xa9"}, 2, true, usage_error("unexpected argument '-\xc3\xa9' found", run_usage)},
      {{"run", std::string("-\0", 2)}, 2, true,  // a NUL byte names no long-only option
       usage_error("unexpected argument '-" + std::string(1, '\0') + "' found", run_usage)},
      {{"noop", "--name", "x"}, 2, true, usage_error("unexpected argument '--name' found", "tool noop")},
      {{"run", "--name"}, 2, true,
       usage_error("a value is required for '--name <NAME>' but none was supplied", run_usage)},
      {{"run", "-n"}, 2, true,
       usage_error("a value is required for '--name <NAME>' but none was supplied", run_usage)},
      {{"run", "--name", "--level", "4"}, 2, true,
       usage_error("a value is required for '--name <NAME>' but none was supplied", run_usage)},
      {{"run", "--name", "-x"}, 2, true,
       usage_error("a value is required for '--name <NAME>' but none was supplied", run_usage)},
      {{"run", "--name", "a", "-nb"}, 2, true,
       usage_error("the argument '--name <NAME>' cannot be used multiple times", run_usage)},
      {{"run", "--level=1", "--level", "1"}, 2, true,
       usage_error("the argument '--level <LEVEL>' cannot be used multiple times", run_usage)},
      {{"help", "walk"}, 2, true, usage_error("unrecognized subcommand 'walk'", top)},
      {{"help", "run", "noop"}, 2, true, usage_error("unexpected argument 'noop' found", help_usage)},
      {{"help", "--all"}, 2, true, usage_error("unexpected argument '--all' found", help_usage)},
  };
  for (const auto& c : cases) {
    std::string line;
    // Each argument is bracketed so empty arguments and NUL bytes show in the trace.
    for (const auto& arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE("args:" + line);
    const Exit exit = exit_of(c.args);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.to_stderr, c.to_stderr);
    EXPECT_EQ(exit.text, c.text);
  }
}

struct ValueCase {
  // The remaining fields are the expected name, level and tags; an absent name is nullopt, unlike
  // an empty one.
  std::vector<std::string> args;  // after "run"
  std::optional<std::string> name;
  std::string level;
  std::vector<std::string> tags;
};

TEST(CliParse, TakesValuesInEveryForm) {
  // In these cases the short form keeps an = as part of the value (-n=job gives "=job"), while the
  // long form splits only at the first =. level falls back to its default "3" when absent.
  const std::vector<ValueCase> cases = {
      {{}, std::nullopt, "3", {}},
      {{"--name", "job"}, "job", "3", {}},
      {{"--name=job"}, "job", "3", {}},
      {{"--name=a=b"}, "a=b", "3", {}},
      {{"--name="}, "", "3", {}},
      {{"--name", ""}, "", "3", {}},
      {{"-n", "job"}, "job", "3", {}},
      {{"-njob"}, "job", "3", {}},
      {{"-n=job"}, "=job", "3", {}},
      {{"-n", "-"}, "-", "3", {}},
      {{"--name=-x"}, "-x", "3", {}},
      {{"-n-x"}, "-x", "3", {}},
      {{"--level", "7", "-n", "job"}, "job", "7", {}},
      // Repeated values are split at the delimiter and collected in command-line order.
      {{"--tag", "a;b", "-tc", "--tag=d"}, std::nullopt, "3", {"a", "b", "c", "d"}},
      {{"--tag", "a;;b;"}, std::nullopt, "3", {"a", "", "b", ""}},
      {{"--tag", ""}, std::nullopt, "3", {""}},
      {{"--tag", " a , b "}, std::nullopt, "3", {" a , b "}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const auto& arg : args) line += " [" + arg + "]";
    SCOPED_TRACE("args:" + line);
    const Matches matches = matches_of(args);
    EXPECT_EQ(matches.command(), "run");
    EXPECT_EQ(matches.value("name"), c.name);
    EXPECT_EQ(matches.value("level"), c.level);
    // Splitting is at ';' only, with no trimming: "a;;b;" gives four values and an empty argument
    // gives one empty value.
    EXPECT_EQ(matches.values("tag"), c.tags);
  }
}

TEST(CliParse, AcceptsOnlyValidUtf8) {
  struct Utf8Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Utf8Case> cases = {
      {"plain", true},
      {"\xc3\xa9", true},            // U+00E9
      {"\xe2\x82\xac", true},        // U+20AC
      {"\xed\x9f\xbf", true},        // U+D7FF, last before the surrogates
      {"\xee\x80\x80", true},        // U+E000, first after them
      {"\xf0\x90\x8d\x88", true},    // U+10348
      {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
      {"\x80", false},               // lone continuation byte
      {"\xc0\x80", false},           // overlong NUL
      {"\xc1\xbf", false},           // overlong two-byte form
      {"\xe0\x9f\xbf", false},       // overlong three-byte form
      {"\xed\xa0\x80", false},       // surrogate U+D800
      {"\xf0\x8f\xbf\xbf", false},   // overlong four-byte form
      {"\xf4\x90\x80\x80", false},   // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"ab\xc3", false},             // cut short at the end
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},       // second byte not a continuation
      {"\xf0\x90\x8d\x28", false},   // last byte not a continuation
  };
  // Every case starts with run, so the error carries run's usage line.
  const std::string error =
      usage_error("invalid UTF-8 was detected in one or more arguments", "tool run [OPTIONS]");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    // Each byte string is tried in all three value forms: a separate argument, after --name=, and
    // attached to -n.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"run", "--name", c.bytes}, {"run", "--name=" + c.bytes}, {"run", "-n" + c.bytes}}) {
      auto parsed = run(args);
      if (c.valid) {
        ASSERT_TRUE(std::holds_alternative<Matches>(parsed));
        EXPECT_EQ(std::get<Matches>(parsed).value("name"), c.bytes);
      } else {
        ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
        EXPECT_EQ(std::get<Exit>(parsed).status, 2);
        EXPECT_EQ(std::get<Exit>(parsed).text, error);
      }
    }
  }
  // An invalid byte in the subcommand name gives this error rather than unrecognized subcommand,
  // so arguments are validated before the subcommand is looked up.
  const Exit top = exit_of({"r\xffn"});
  EXPECT_EQ(top.text,
            usage_error("invalid UTF-8 was detected in one or more arguments", "tool <COMMAND>"));
}

}  // namespace
}  // namespace platform::cli
