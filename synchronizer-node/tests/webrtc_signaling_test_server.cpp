// Serves POST "/signal" alone over HTTP/1.1 on the address given as "IP PORT", for the peer
// tests: webrtc-signaling-test-server 198.18.0.1 7082
//
// A stand-in for the node's HTTP server: other methods on "/signal" get 405, other paths 404
// with an empty body. Logs like the node (SYNCHRONIZER_LOG, INFO for synchronizer_node).
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "synchronizer_node/main/logging.hpp"
#include "synchronizer_node/transport_server/webrtc_signaling.hpp"
#include "synchronizer_node/transport_server/webrtc_signaling_request.hpp"

namespace {

constexpr std::string_view kLogTarget = "synchronizer_node::transport_server";

namespace asio = boost::asio;
namespace http = boost::beast::http;
using synchronizer_node::transport_server::WebRtcPeers;
using Response = http::response<http::string_body>;

asio::awaitable<Response> route(http::request<http::string_body> request,
                                std::shared_ptr<WebRtcPeers> peers) {
  Response response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  std::string_view target = request.target();
  if (target.substr(0, target.find('?')) != "/signal") {
    response.result(http::status::not_found);
  } else if (request.method() != http::verb::post) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "POST");
  } else {
    std::optional<std::string> content_type;
    if (auto field = request.find(http::field::content_type); field != request.end()) {
      content_type = std::string(field->value());
    }
    auto reply = co_await synchronizer_node::transport_server::serve_signal(
        std::move(content_type), std::move(request.body()), std::move(peers));
    response.result(reply.status);
    response.set(http::field::content_type, reply.content_type);
    response.body() = std::move(reply.body);
  }
  response.prepare_payload();
  co_return response;
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<WebRtcPeers> peers) {
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The body limit is the reader's to answer (413); this only keeps memory bounded.
    parser.body_limit(2 * synchronizer_node::transport_server::kMaxSignalingBody);
    auto [read_error, read_size] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    auto request = parser.release();
    const bool keep_alive = request.keep_alive();
    Response response = co_await route(std::move(request), peers);
    auto [write_error, write_size] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !keep_alive) co_return;
  }
}

asio::awaitable<int> serve(asio::ip::tcp::endpoint endpoint) {
  synchronizer_node::install_logging();
  auto peers = std::make_shared<WebRtcPeers>();
  asio::ip::tcp::acceptor acceptor(platform::worker_executor(), endpoint);
  LOG_INFO("Synchronizer WebRTC signaling server listening on {}:{}",
           endpoint.address().to_string(), endpoint.port());
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return 1;
    platform::spawn(serve_connection(std::move(socket), peers));
  }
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
