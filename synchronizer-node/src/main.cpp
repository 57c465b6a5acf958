// The process entry of synchronizer-node: builds the runtime, then on the main thread installs
// logging, parses the command line and runs the chosen subcommand.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "synchronizer_node/main/cli.hpp"
#include "synchronizer_node/main/logging.hpp"
#include "synchronizer_node/main/start.hpp"
#include "synchronizer_node/main/status.hpp"

namespace {

using namespace synchronizer_node;

// Writes the report of an error that ended the subcommand; the exit status is then 1.
int report_failure(const platform::Error& error) {
  platform::log::flush();
  platform::write_all(STDERR_FILENO, "Error: " + platform::error_report(error) + "\n");
  return 1;
}

boost::asio::awaitable<int> run_subcommand(Commands commands) {
  try {
    if (auto* start = std::get_if<StartArgs>(&commands)) {
      co_await start_synchronizer(std::move(*start));
    } else {
      co_await check_status(std::move(std::get<StatusArgs>(commands)));
    }
    co_return 0;
  } catch (const platform::Error& e) {
    co_return report_failure(e);
  } catch (const std::exception& e) {
    co_return report_failure(platform::Error(e.what()));
  } catch (...) {
    co_return report_failure(platform::Error("an exception that is not a std::exception"));
  }
}

boost::asio::awaitable<int> main_body(std::vector<std::string_view> args) {
  install_logging();
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    platform::log::flush();
    platform::write_all(exit->to_stderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
    co_return exit->status;
  }
  co_return co_await run_subcommand(std::move(std::get<Commands>(parsed)));
}

}  // namespace

int main(int argc, char** argv) {
  // Log lines still queued are written before an uncaught exception aborts the process.
  static const std::terminate_handler previous = std::set_terminate([] {
    platform::log::flush_for(std::chrono::seconds(10));
    if (previous) previous();
    std::abort();
  });
  std::optional<platform::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    platform::write_all(STDERR_FILENO, fmt::format("Failed building the Runtime: {}\n", e.what()));
    return 101;
  }
  // argv lives as long as the process, so views of it can travel into the body.
  return runtime->block_on(main_body(std::vector<std::string_view>(argv + 1, argv + argc)));
}
