// The node's command line: the input split at NUL bytes is the argument list (no argument can
// hold a NUL).
//
// Every list ends in a subcommand with its options or in an exit: status 0 on standard output
// (help, version) or status 2 on standard error (usage error), with a text that ends in a line
// feed and is valid UTF-8 whatever bytes the arguments held. Option values are valid UTF-8, and
// the same list always parses alike.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/text.hpp"
#include "synchronizer_node/main/cli.hpp"

namespace {

using synchronizer_node::CliExit;
using synchronizer_node::Commands;
using synchronizer_node::StartArgs;
using synchronizer_node::StatusArgs;

void check_value(const std::string& value) {
  FUZZ_CHECK(platform::is_valid_utf8(value), value);
}
void check_value(const std::optional<std::string>& value) {
  if (value) check_value(*value);
}

void check_commands(const Commands& commands) {
  if (const auto* start = std::get_if<StartArgs>(&commands)) {
    check_value(start->id);
    check_value(start->region);
    for (const std::string& url : start->validator) {
      check_value(url);
      FUZZ_CHECK(url.find(',') == std::string::npos, url);
    }
    check_value(start->discovery_gateway);
    check_value(start->storage_dir);
    check_value(start->capabilities);
    check_value(start->api_addr);
    check_value(start->public_ip);
    check_value(start->public_endpoint);
  } else {
    check_value(std::get<StatusArgs>(commands).api_endpoint);
  }
}

void check_exit(const CliExit& exit) {
  FUZZ_CHECK(exit.status == 0 || exit.status == 2, exit.text);
  FUZZ_CHECK(exit.to_stderr == (exit.status == 2), exit.text);
  FUZZ_CHECK(!exit.text.empty() && exit.text.back() == '\n', exit.text);
  FUZZ_CHECK(platform::is_valid_utf8(exit.text), exit.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    args.push_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }

  const auto parsed = synchronizer_node::parse_command_line(args);
  if (const auto* commands = std::get_if<Commands>(&parsed)) {
    check_commands(*commands);
  } else {
    check_exit(std::get<CliExit>(parsed));
  }
  const auto again = synchronizer_node::parse_command_line(args);
  if (const auto* commands = std::get_if<Commands>(&again)) {
    FUZZ_CHECK(std::holds_alternative<Commands>(parsed) && std::get<Commands>(parsed) == *commands,
               "a second parse differs");
  } else {
    const auto& exit = std::get<CliExit>(again);
    const auto* first = std::get_if<CliExit>(&parsed);
    FUZZ_CHECK(first && first->status == exit.status && first->text == exit.text,
               "a second parse differs");
  }
  return 0;
}
