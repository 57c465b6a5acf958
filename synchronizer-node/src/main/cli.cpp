#include "synchronizer_node/main/cli.hpp"

namespace synchronizer_node {

std::variant<Commands, CliExit> parse_command_line(std::span<const std::string_view>) {
  return CliExit{2, true, "error: the command line is not built yet\n"};
}

}  // namespace synchronizer_node
