// Drives the transports from the peer tests: one JSON request per line on standard input, one
// JSON answer per line on standard output, until standard input ends.
//
// Requests ("op" and its members):
//   connect        endpoints: [4 x URL or null], trust: [PEM files], key: hex, limit_ms
//                  -> TransportHierarchy::connect; the connected transport becomes current
//   send           id, and payload_hex or size (then byte i of the payload is (7 * i + id) % 256)
//   receive        -> end: true, or id, size, timestamp, pattern (the payload is the size's
//                  pattern), sha256 of the payload, payload_hex (payloads up to 4096 bytes)
//   close
//   listen         address, port, key  -> port: the bound port of a new SecureTransport
//   accept         as: "connection" | "transport"
//   secure_connect host, port, key, as: "connection" | "transport"
//   send_bytes     hex (on the current SecureConnection)
//   receive_bytes  -> end: true, or hex
// Every answer has ok; a failure gives kind ("channel", "decode", "frame_too_long"), error and
// causes. Every answer carries log: the lines the library logged since the last answer.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "networking/transport.hpp"
#include "networking/transport_hierarchy.hpp"
#include "networking/transport_hierarchy/tcp_secure_transport.hpp"
#include "networking/transport_hierarchy/transport_options.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"
#include "platform/runtime.hpp"
#include "platform/text_codec.hpp"
#include "test_support/captured_log.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace networking;

std::vector<std::uint8_t> pattern(std::uint64_t id, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((7 * i + id) % 256);
  return bytes;
}

std::vector<std::uint8_t> unhex(const json& text) {
  auto bytes = platform::hex_decode(text.get<std::string>());
  if (!bytes) throw std::invalid_argument("not hex");
  return *bytes;
}

std::shared_ptr<const SecureKey> key_of(const json& request) {
  auto key = SecureKey::from_bytes(unhex(request.at("key")));
  if (!key) throw std::invalid_argument("the key is not 32 bytes");
  return std::make_shared<const SecureKey>(*key);
}

const char* kind_name(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::channel:
      return "channel";
    case TransportErrorKind::decode:
      return "decode";
    case TransportErrorKind::frame_too_long:
      return "frame_too_long";
  }
  return "?";
}

class Harness {
 public:
  asio::awaitable<json> handle(const json& request) {
    const auto op = request.at("op").get<std::string>();
    json answer = {{"ok", true}};
    if (op == "connect") {
      TransportOptions options;
      for (const auto& file : request.value("trust", json::array())) {
        options.trust_anchor_files.push_back(file.get<std::string>());
      }
      if (request.contains("key")) options.tcp_key = key_of(request);
      if (request.contains("limit_ms")) {
        options.attempt_limit = std::chrono::milliseconds(request.at("limit_ms").get<int>());
      }
      const auto& urls = request.at("endpoints");
      auto url = [&](int i) -> std::optional<std::string> {
        if (urls.at(i).is_null()) return std::nullopt;
        return urls.at(i).get<std::string>();
      };
      record_ = std::make_unique<TransportHierarchy>(TransportEndpoints(url(0), url(1), url(2), url(3)));
      co_await record_->connect(options);
      auto slot = co_await record_->active_transport->write();
      transport_ = std::move(*slot);
    } else if (op == "send") {
      TransportMessage message;
      message.id = request.at("id").get<std::uint64_t>();
      message.payload = request.contains("payload_hex")
                            ? unhex(request.at("payload_hex"))
                            : pattern(message.id, request.at("size").get<std::size_t>());
      message.timestamp = platform::RecordTime::now();
      co_await current().send(message);
    } else if (op == "receive") {
      auto message = co_await current().receive();
      if (!message) {
        answer["end"] = true;
      } else {
        answer["id"] = message->id;
        answer["size"] = message->payload.size();
        answer["timestamp"] = message->timestamp.to_string();
        answer["pattern"] = message->payload == pattern(message->id, message->payload.size());
        answer["sha256"] = platform::hex_encode(platform::sha256(message->payload));
        if (message->payload.size() <= 4096) answer["payload_hex"] = platform::hex_encode(message->payload);
      }
    } else if (op == "close") {
      co_await current().close();
    } else if (op == "listen") {
      holder_ = std::make_unique<SecureTransport>(unhex(request.at("key")));
      const auto bound = co_await holder_->listen(
          {asio::ip::make_address(request.at("address").get<std::string>()),
           request.at("port").get<unsigned short>()});
      answer["port"] = bound.port();
    } else if (op == "accept") {
      adopt(request, co_await holder_->accept());
    } else if (op == "secure_connect") {
      SecureTransport holder(key_of(request)->bytes());
      adopt(request, co_await holder.connect({asio::ip::make_address(request.at("host").get<std::string>()),
                                              request.at("port").get<unsigned short>()}));
    } else if (op == "send_bytes") {
      co_await connection().send(unhex(request.at("hex")));
    } else if (op == "receive_bytes") {
      auto bytes = co_await connection().receive();
      if (!bytes) {
        answer["end"] = true;
      } else {
        answer["hex"] = platform::hex_encode(*bytes);
      }
    } else {
      throw std::invalid_argument("unknown op " + op);
    }
    co_return answer;
  }

 private:
  Transport& current() {
    if (!transport_) throw std::logic_error("no transport");
    return *transport_;
  }
  SecureConnection& connection() {
    if (!connection_) throw std::logic_error("no secure connection");
    return *connection_;
  }
  void adopt(const json& request, SecureConnection connection) {
    if (request.value("as", "connection") == "transport") {
      transport_ = std::make_unique<TcpSecureTransport>(std::move(connection));
    } else {
      connection_.emplace(std::move(connection));
    }
  }

  std::unique_ptr<TransportHierarchy> record_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<SecureTransport> holder_;
  std::optional<SecureConnection> connection_;
};

asio::awaitable<void> serve(platform::log::CapturedLog& log) {
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, ::dup(STDIN_FILENO));
  asio::streambuf buffer;
  Harness harness;
  std::size_t logged = 0;
  for (;;) {
    auto [ec, size] = co_await asio::async_read_until(input, buffer, '\n',
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::string line(asio::buffers_begin(buffer.data()),
                     asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(size));
    buffer.consume(size);
    json answer;
    try {
      answer = co_await harness.handle(json::parse(line));
    } catch (const TransportError& error) {
      answer = {{"ok", false},
                {"kind", kind_name(error.kind())},
                {"error", error.message()},
                {"causes", error.causes()}};
    } catch (const std::exception& error) {
      answer = {{"ok", false}, {"kind", "harness"}, {"error", error.what()}};
    }
    const auto lines = log.untimed_lines();
    answer["log"] = std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end());
    logged = lines.size();
    std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
}

}  // namespace

int main() {
  platform::log::CapturedLog log("networking=info");
  platform::Runtime runtime(2);
  runtime.block_on(serve(log));
  return 0;
}
