// The command line of synchronizer-node: the subcommands and their options.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace synchronizer_node {

// Options of `start`, in the order of its help text.
struct StartArgs {
  std::optional<std::string> id;
  std::optional<std::string> region;
  std::vector<std::string> validator;  // every occurrence, split at ","
  std::string discovery_gateway;
  std::string storage_dir;
  std::optional<std::string> capabilities;
  std::string api_addr;
  std::optional<std::string> public_ip;
  std::optional<std::string> public_endpoint;

  friend bool operator==(const StartArgs&, const StartArgs&) = default;
};

// Options of `status`.
struct StatusArgs {
  std::string api_endpoint;

  friend bool operator==(const StatusArgs&, const StatusArgs&) = default;
};

using Commands = std::variant<StartArgs, StatusArgs>;

// The end of a command line that runs no subcommand: help, version or a usage error.
struct CliExit {
  int status;          // 0 for help and version, 2 for a usage error
  bool to_stderr;      // usage errors go to standard error
  std::string text;    // written as it stands
};

// Parses the arguments after the program path.
std::variant<Commands, CliExit> parse_command_line(std::span<const std::string_view> args);

}  // namespace synchronizer_node
