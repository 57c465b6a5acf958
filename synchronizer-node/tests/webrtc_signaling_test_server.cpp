// Serves the node's signalling route alone, with the node's own HTTP server and router, on the
// address given as "IP PORT", for the peer tests: webrtc-signaling-test-server 198.18.0.1 7082
//
// Other methods on "/signal" and other paths get the router's 405 and 404, as from the node.
// Logs like the node (SYNCHRONIZER_LOG, INFO for synchronizer_node).

#include <unistd.h>

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "synchronizer_node/main/logging.hpp"
#include "synchronizer_node/transport_server/webrtc_signaling.hpp"

namespace {

constexpr std::string_view kLogTarget = "synchronizer_node::transport_server";

namespace asio = boost::asio;
using synchronizer_node::transport_server::WebRtcPeers;

asio::awaitable<int> serve(asio::ip::tcp::endpoint endpoint) {
  synchronizer_node::install_logging();
  auto server = platform::HttpServer::bind(
      endpoint, synchronizer_node::transport_server::signaling_router(std::make_shared<WebRtcPeers>()));
  LOG_INFO("Synchronizer WebRTC signaling server listening on {}:{}",
           endpoint.address().to_string(), endpoint.port());
  co_await server.serve();
  co_return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    platform::write_all(STDERR_FILENO, "usage: webrtc-signaling-test-server IP PORT\n");
    return 2;
  }
  platform::Runtime runtime;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(argv[1]),
                                   static_cast<unsigned short>(std::stoi(argv[2])));
  return runtime.block_on(serve(endpoint));
}
