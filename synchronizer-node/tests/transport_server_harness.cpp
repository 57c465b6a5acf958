// Runs the client transport server alone, WebSocket endpoint only, on the address given as
// "IP PORT", with the node's runtime and logging, for the peer tests:
//   transport-server-harness 127.0.0.81 7081
//
// Test queries, one per line on standard input, answered on standard output:
//   connections     -> "HARNESS connections N"   (records in the connection registry)
//   island KEY      -> "HARNESS island KEY N"    (clients in that island; -1 when none exists)
//   heap            -> "HARNESS heap USED MAPPED" (malloc's bytes in use and mapped)
// The process exits when standard input ends.
#include <malloc.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "synchronizer_node/main/logging.hpp"
#include "synchronizer_node/node/simple_session.hpp"
#include "synchronizer_node/transport_server/server.hpp"

namespace {

namespace asio = boost::asio;
using synchronizer_node::transport_server::SynchronizerTransportServer;

asio::awaitable<std::string> answer(const SynchronizerTransportServer& server,
                                    std::string_view query) {
  if (query == "connections") {
    co_return fmt::format("HARNESS connections {}\n", server.connections()->size());
  }
  if (query.starts_with("island ")) {
    const std::string key(query.substr(7));
    long clients = -1;
    if (const auto island = server.island_registry()->get(key)) {
      auto guard = co_await island->write();
      clients = static_cast<long>(guard->clients.size());
    }
    co_return fmt::format("HARNESS island {} {}\n", key, clients);
  }
  if (query == "heap") {
    const struct mallinfo2 info = mallinfo2();
    co_return fmt::format("HARNESS heap {} {}\n", info.uordblks, info.arena + info.hblkhd);
  }
  co_return fmt::format("HARNESS unknown query\n");
}

asio::awaitable<int> serve(asio::ip::tcp::endpoint endpoint) {
  synchronizer_node::install_logging();
  SynchronizerTransportServer server(endpoint, std::nullopt, std::nullopt,
                                     std::make_shared<synchronizer_node::node::SimpleSessionManager>(),
                                     "", "transport-server-harness");
  co_await server.start();

  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, ::dup(STDIN_FILENO));
  std::string buffer;
  for (;;) {
    auto [error, size] = co_await asio::async_read_until(input, asio::dynamic_buffer(buffer), '\n',
                                                         asio::as_tuple(asio::use_awaitable));
    if (error) co_return 0;
    const std::string query = buffer.substr(0, size - 1);
    buffer.erase(0, size);
    const std::string reply = co_await answer(server, query);
    platform::write_all(STDOUT_FILENO, reply);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    platform::write_all(STDERR_FILENO, "usage: transport-server-harness IP PORT\n");
    return 2;
  }
  platform::Runtime runtime;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(argv[1]),
                                         static_cast<unsigned short>(std::stoi(argv[2])));
  // The server's tasks run on the workers; leaving here ends the process without stopping them.
  const int status = runtime.block_on(serve(endpoint));
  std::fflush(stdout);
  ::_exit(status);
}
