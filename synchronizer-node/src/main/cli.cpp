/*
 * Describes the synchronizer-node command line as one static spec, passes it with the arguments to
 * the platform parser, and turns the result into either a typed subcommand (StartArgs or
 * StatusArgs) or a CliExit for help, version and usage errors. program() is the only source of
 * option and command names, and start_args() and parse_command_line() look those names up as plain
 * strings, so a name changed in the spec must be changed in those lookups too. Options that have a
 * default_value are read with .value(), which relies on the parser filling in the default when the
 * option is absent.
 */
#include "synchronizer_node/main/cli.hpp"

#include "platform/cli.hpp"
#include "networking/discovery_client.hpp"
#include "synchronizer_node/version.hpp"

namespace synchronizer_node {
namespace {

namespace cli = platform::cli;


// Built on the first call and kept for the life of the process; a function-local static is
// initialised only once, even if several threads make the first call at the same time.
const cli::ProgramSpec& program() {
  // validator is repeatable and split at ',', so "--validator a,b --validator c" yields three
  // URLs. discovery-gateway, storage-dir and api-addr always have a value, and the other start
  // options stay empty when they are not given.
  static const cli::ProgramSpec definition{
      .name = "synchronizer-node",
      .about = "Brenvoskel Protocol Synchronizer Node",
      .version = kProgramVersion,
      .commands = {
          {.name = "start",
           .about = "Start the synchronizer node",
           .options =
               {
                   {.short_name = 'i',
                    .long_name = "id",
                    .value_name = "ID",
                    .help = "Synchronizer ID (auto-generated from hostname if not specified)"},
                   {.short_name = 'r',
                    .long_name = "region",
                    .value_name = "REGION",
                    .help = "Region (auto-detected if not specified)"},
                   {.long_name = "validator",
                    .value_name = "VALIDATOR",
                    .help = "Validator URL(s) to register with (can specify multiple)",
                    .repeatable = true,
                    .delimiter = ','},
                   {.long_name = "discovery-gateway",
                    .value_name = "DISCOVERY_GATEWAY",
                    .help = "Discovery gateway URL (alternative to direct validator registration)",
                    .default_value = networking::kDefaultGatewayUrl},
                   {.long_name = "storage-dir",
                    .value_name = "STORAGE_DIR",
                    .help = "Storage directory for chunks and data",
                    .default_value = "./sync-data"},
                   {.long_name = "capabilities",
                    .value_name = "CAPABILITIES",
                    .help = R"(Capabilities as JSON (e.g., '{"max_sessions":100,"storage_gb":50}'))"},
                   {.long_name = "api-addr",
                    .value_name = "API_ADDR",
                    .help = "HTTP API listen address",
                    .default_value = "0.0.0.0:7080"},
                   {.long_name = "public-ip",
                    .value_name = "PUBLIC_IP",
                    .help = "Public IP or hostname for this synchronizer"},
                   {.long_name = "public-endpoint",
                    .value_name = "PUBLIC_ENDPOINT",
                    .help = "Override the full public endpoint URL (for relay mode) When set, this "
                            "is used instead of ws://{public_ip}:{port}"},
               }},
          {.name = "status",
           .about = "Show synchronizer status",
           .options = {{.long_name = "api-endpoint",
                        .value_name = "API_ENDPOINT",
                        .help = "API endpoint to check",
                        .default_value = "http://localhost:7080"}}},
      }};
  return definition;
}

// Copies the matches into StartArgs field by field; each key must equal a long_name in program().
StartArgs start_args(const cli::Matches& matches) {
  return StartArgs{
      .id = matches.value("id"),
      .region = matches.value("region"),
      .validator = matches.values("validator"),
      .discovery_gateway = matches.value("discovery-gateway").value(),
      .storage_dir = matches.value("storage-dir").value(),
      .capabilities = matches.value("capabilities"),
      .api_addr = matches.value("api-addr").value(),
      .public_ip = matches.value("public-ip"),
      .public_endpoint = matches.value("public-endpoint"),
  };
}

}  // namespace

std::variant<Commands, CliExit> parse_command_line(std::span<const std::string_view> args) {
  auto parsed = cli::parse(program(), args);
  // Help, version and parse errors stop here, and the parser's status, stream and text are passed
  // on unchanged.
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
    return CliExit{exit->status, exit->to_stderr, std::move(exit->text)};
  }
  const auto& matches = std::get<cli::Matches>(parsed);
  // The matched command name picks the Commands alternative; these strings must equal the command
  // names in program().
  if (matches.command() == "start") return Commands{start_args(matches)};
  if (matches.command() == "status") {
    return Commands{StatusArgs{.api_endpoint = matches.value("api-endpoint").value()}};
  }
  // Reached when the arguments name no subcommand, for example an empty argument list: it is a
  // usage error written to standard error.
  return CliExit{cli::kExitUsage, true, "error: a subcommand is required but one was not provided\n"};
}

}  // namespace synchronizer_node
