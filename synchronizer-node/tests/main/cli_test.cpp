/*
 * Tests the command-line parser, which turns an argument list into either a parsed subcommand or
 * an exit outcome holding a status, a choice of stream and the exact text to print. The first
 * table covers every way parsing ends without a command. Help and version requests print to stdout
 * with status 0, while a bare invocation and each usage error go to stderr with status 2 in one
 * fixed message shape. The second table checks that accepted start and status invocations give
 * arguments equal to the defaults, with only the given fields changed. Small helpers turn owned
 * strings into views and label each case in failure traces.
 */
#include "synchronizer_node/main/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace synchronizer_node {
namespace {

// Builds string_view copies over the caller's strings, since parse_command_line takes a list of
// views; `args` has to stay alive for the whole call.
std::variant<Commands, CliExit> parse(const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  return parse_command_line(views);
}

// Puts each argument in brackets so that an empty argument, or one holding spaces, stays visible
// in SCOPED_TRACE. For example, {"start", ""} gives "args: [start] []".
std::string describe(const std::vector<std::string>& args) {
  std::string line = "args:";
  for (const auto& arg : args) line += " [" + arg + "]";
  return line;
}

// Compared byte for byte with CliExit::text, so any change of wording, alignment or the final
// newline fails every case that prints the top help.
constexpr std::string_view kTopHelp = R"TXT(Brenvoskel Protocol Synchronizer Node

Usage: synchronizer-node <COMMAND>

Commands:
  start   Start the synchronizer node
  status  Show synchronizer status
  help    Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version
)TXT";

// The defaults shown here are the values start_defaults() expects the parser to fill when an
// option is absent.
constexpr std::string_view kStartHelp = R"TXT(Start the synchronizer node

Usage: synchronizer-node start [OPTIONS]

Options:
  -i, --id <ID>                                Synchronizer ID (auto-generated from hostname if not specified)
  -r, --region <REGION>                        Region (auto-detected if not specified)
      --validator <VALIDATOR>                  Validator URL(s) to register with (can specify multiple)
      --discovery-gateway <DISCOVERY_GATEWAY>  Discovery gateway URL (alternative to direct validator registration) [default: https://discovery.brenvoskel.network]
      --storage-dir <STORAGE_DIR>              Storage directory for chunks and data [default: ./sync-data]
      --capabilities <CAPABILITIES>            Capabilities as JSON (e.g., '{"max_sessions":100,"storage_gb":50}')
      --api-addr <API_ADDR>                    HTTP API listen address [default: 0.0.0.0:7080]
      --public-ip <PUBLIC_IP>                  Public IP or hostname for this synchronizer
      --public-endpoint <PUBLIC_ENDPOINT>      Override the full public endpoint URL (for relay mode) When set, this is used instead of ws://{public_ip}:{port}
  -h, --help                                   Print help
)TXT";

// Its default endpoint is the value the status cases expect when --api-endpoint is not given.
constexpr std::string_view kStatusHelp = R"TXT(Show synchronizer status

Usage: synchronizer-node status [OPTIONS]

Options:
      --api-endpoint <API_ENDPOINT>  API endpoint to check [default: http://localhost:7080]
  -h, --help                         Print help
)TXT";

// Builds the whole stderr text of a usage error: the error line, a blank line, the usage line of
// the subcommand where parsing stopped, and the hint. For example, ("unrecognized subcommand
// 'foo'", top) gives "error: unrecognized subcommand 'foo'\n\nUsage: synchronizer-node
// <COMMAND>\n\nFor more information, try '--help'.\n".
std::string usage_error(std::string_view message, std::string_view usage) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(usage) +
         "\n\nFor more information, try '--help'.\n";
}

TEST(CommandLine, EndsWithHelpVersionOrUsageError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
    std::string text;
  };
  // The usage line depends on where the error arises. Errors before any subcommand use the top
  // line, and errors inside start or status use that subcommand's line.
  const std::string top = "synchronizer-node <COMMAND>";
  const std::string start = "synchronizer-node start [OPTIONS]";
  const std::string status = "synchronizer-node status [OPTIONS]";
  // The cases pin down these rules. No arguments prints the top help to stderr with status 2. Help
  // wins even after valid options, as in start --id a -h. -V is accepted only at top level. "help
  // foo" fails like "foo". A value that starts with a dash is not taken as a value, and the
  // missing value is reported under the long name. A single-value option used twice fails even
  // with the same value or with mixed spellings. Invalid UTF-8 in any value is reported under the
  // subcommand's usage.
  const std::vector<Case> cases = {
      {{}, 2, true, std::string(kTopHelp)},
      {{"--help"}, 0, false, std::string(kTopHelp)},
      {{"-h"}, 0, false, std::string(kTopHelp)},
      {{"help"}, 0, false, std::string(kTopHelp)},
      {{"--version"}, 0, false, "synchronizer-node 0.1.47\n"},
      {{"-V"}, 0, false, "synchronizer-node 0.1.47\n"},
      {{"help", "start"}, 0, false, std::string(kStartHelp)},
      {{"start", "--help"}, 0, false, std::string(kStartHelp)},
      {{"start", "--id", "a", "-h"}, 0, false, std::string(kStartHelp)},
      {{"help", "status"}, 0, false, std::string(kStatusHelp)},
      {{"status", "-h"}, 0, false, std::string(kStatusHelp)},
      {{"start", "-V"}, 2, true, usage_error("unexpected argument '-V' found", start)},
      {{"status", "--version"}, 2, true, usage_error("unexpected argument '--version' found", status)},
      {{"foo"}, 2, true, usage_error("unrecognized subcommand 'foo'", top)},
      {{"help", "foo"}, 2, true, usage_error("unrecognized subcommand 'foo'", top)},
      {{"--id", "a"}, 2, true, usage_error("unexpected argument '--id' found", top)},
      {{"start", "--foo"}, 2, true, usage_error("unexpected argument '--foo' found", start)},
      {{"start", "status"}, 2, true, usage_error("unexpected argument 'status' found", start)},
      {{"status", "--id", "a"}, 2, true, usage_error("unexpected argument '--id' found", status)},
      {{"start", "--api-endpoint", "http://h"}, 2, true,
       usage_error("unexpected argument '--api-endpoint' found", start)},
      {{"start", "--id"}, 2, true,
       usage_error("a value is required for '--id <ID>' but none was supplied", start)},
      {{"start", "-r", "--id", "a"}, 2, true,
       usage_error("a value is required for '--region <REGION>' but none was supplied", start)},
      {{"status", "--api-endpoint"}, 2, true,
       usage_error("a value is required for '--api-endpoint <API_ENDPOINT>' but none was supplied", status)},
      {{"start", "--id", "a", "--id", "b"}, 2, true,
       usage_error("the argument '--id <ID>' cannot be used multiple times", start)},
      {{"start", "-ia", "--id=b"}, 2, true,
       usage_error("the argument '--id <ID>' cannot be used multiple times", start)},
      {{"start", "--storage-dir", "a", "--storage-dir", "a"}, 2, true,
       usage_error("the argument '--storage-dir <STORAGE_DIR>' cannot be used multiple times", start)},
      {{"status", "--api-endpoint", "a", "--api-endpoint=b"}, 2, true,
       usage_error("the argument '--api-endpoint <API_ENDPOINT>' cannot be used multiple times", status)},
      {{"start", "--id", "node\xff"}, 2, true,
       usage_error("invalid UTF-8 was detected in one or more arguments", start)},
      {{"start", "--validator=http://v\xc3"}, 2, true,
       usage_error("invalid UTF-8 was detected in one or more arguments", start)},
  };
  for (const auto& c : cases) {
    // Labels every failure below with the case's arguments, so one loop can report many cases
    // apart.
    SCOPED_TRACE(describe(c.args));
    auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
    const auto& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.to_stderr, c.to_stderr);
    EXPECT_EQ(exit.text, c.text);
  }
}

// The values the parser must produce for a bare start. The optional fields are empty, the
// validator list is empty, and the rest equal the defaults printed in kStartHelp.
StartArgs start_defaults() {
  return StartArgs{
      .id = std::nullopt,
      .region = std::nullopt,
      .validator = {},
      .discovery_gateway = "https://discovery.brenvoskel.network",
      .storage_dir = "./sync-data",
      .capabilities = std::nullopt,
      .api_addr = "0.0.0.0:7080",
      .public_ip = std::nullopt,
      .public_endpoint = std::nullopt,
  };
}

// Builds an expected start command as the defaults plus the edits made by `change`, so each case
// lists only the fields its arguments set. The StartArgs converts to Commands on return.
template <typename Change>
Commands start_with(Change change) {
  StartArgs args = start_defaults();
  change(args);
  return args;
}

TEST(CommandLine, ParsesSubcommandOptions) {
  struct Case {
    std::vector<std::string> args;
    Commands expected;
  };
  // Validator values are split at commas and gathered across repeats, with no trimming and no
  // dropping of empty parts: " A ,,B" gives " A ", "" and "B". Short options take attached values,
  // as in -inode-7. Values are stored as given without checking, for example an api-addr of "not
  // an address". Valid multibyte UTF-8 passes through unchanged.
  const std::vector<Case> cases = {
      {{"start"}, start_defaults()},
      {{"start", "-i", "node-7", "-r", "eu-west", "--validator", "http://a:1,http://b:2", "--validator",
        "http://c:3"},
       start_with([](StartArgs& a) {
         a.id = "node-7";
         a.region = "eu-west";
         a.validator = {"http://a:1", "http://b:2", "http://c:3"};
       })},
      {{"start", "-inode-7", "-reu-west"}, start_with([](StartArgs& a) {
         a.id = "node-7";
         a.region = "eu-west";
       })},
      {{"start", "--id=node-7", "--region=eu west", "--validator=A,B", "--validator", "C"},
       start_with([](StartArgs& a) {
         a.id = "node-7";
         a.region = "eu west";
         a.validator = {"A", "B", "C"};
       })},
      {{"start", "--public-endpoint", "wss://relay.example/s/1", "--api-addr=not an address",
        "--storage-dir", "/var/lib/sync", "--capabilities", R"({"max_sessions":100,"storage_gb":50})",
        "--public-ip", "203.0.113.9", "--discovery-gateway", "https://gw.example/"},
       start_with([](StartArgs& a) {
         a.public_endpoint = "wss://relay.example/s/1";
         a.api_addr = "not an address";
         a.storage_dir = "/var/lib/sync";
         a.capabilities = R"({"max_sessions":100,"storage_gb":50})";
         a.public_ip = "203.0.113.9";
         a.discovery_gateway = "https://gw.example/";
       })},
      {{"start", "--validator", " A ,,B"}, start_with([](StartArgs& a) { a.validator = {" A ", "", "B"}; })},
      {{"start", "--id", "n\xc3\xa9ud"}, start_with([](StartArgs& a) { a.id = "n\xc3\xa9ud"; })},
      {{"status"}, StatusArgs{.api_endpoint = "http://localhost:7080"}},
      {{"status", "--api-endpoint", "http://10.0.0.5:7080/"}, StatusArgs{.api_endpoint = "http://10.0.0.5:7080/"}},
      {{"status", "--api-endpoint=http://h:1/"}, StatusArgs{.api_endpoint = "http://h:1/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    auto parsed = parse(c.args);
    // A case that ends in an exit instead reports its status and text, then moves on rather than
    // reading a Commands value that is not there.
    if (auto* exit = std::get_if<CliExit>(&parsed)) {
      ADD_FAILURE() << "exited with " << exit->status << ": " << exit->text;
      continue;
    }
    // Compares the whole variant, so both the subcommand kind and every field must match.
    EXPECT_TRUE(std::get<Commands>(parsed) == c.expected);
  }
}

}  // namespace
}  // namespace synchronizer_node
