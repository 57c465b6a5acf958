// The STUN helpers and the credential scheme on a command line, for the peer tests that check
// them against independent programs:
//
//   turn-stun-harness binding-response <transaction id hex> <ip> <port>
//       prints a binding success response with that XOR-MAPPED-ADDRESS, in hex
//   turn-stun-harness attributes <message hex>
//       prints the attributes after the header as JSON: {"<type>": "<value hex>", ...}
//   turn-stun-harness serve <ip>
//       answers binding requests on <ip>, port chosen by the system, with the sender's
//       address; prints the port, then serves until killed
//   turn-stun-harness credentials <config json> <secret hex> <unix seconds> <user id>
//   turn-stun-harness ice-config <config json> <secret hex> <unix seconds> <public host|-> <user id>
//       print the credential or ICE description as JSON
#include <algorithm>
#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "networking/turn_relay/server.hpp"
#include "networking/turn_relay/stun.hpp"
#include "turn_relay/stun_test_support.hpp"

namespace {

namespace ip = boost::asio::ip;
using namespace networking::turn_relay;

int usage() {
  std::cerr << "usage: turn-stun-harness binding-response|attributes|serve|credentials|ice-config ...\n";
  return 2;
}

std::optional<StunTransactionId> transaction_id(std::string_view hex) {
  const auto bytes = platform::hex_decode(hex);
  if (!bytes || bytes->size() != 12) return std::nullopt;
  StunTransactionId id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

bool is_binding_request(std::string_view message) {
  return message.size() >= kStunHeaderSize && message.substr(0, 2) == std::string_view("\x00\x01", 2) &&
         message.substr(4, 4) == "\x21\x12\xA4\x42";
}

int serve(const std::string& host) {
  boost::asio::io_context io;
  ip::udp::socket socket(io, ip::udp::endpoint(ip::make_address(host), 0));
  std::cout << socket.local_endpoint().port() << std::endl;
  std::array<char, 2048> buffer;
  for (;;) {
    ip::udp::endpoint sender;
    const std::size_t size = socket.receive_from(boost::asio::buffer(buffer), sender);
    const std::string_view request(buffer.data(), size);
    if (!is_binding_request(request)) continue;
    const std::string response = test::binding_response(test::transaction_id_of(request), sender);
    socket.send_to(boost::asio::buffer(response), sender);
  }
}

std::optional<TurnRelayServer> server_from(std::string_view config_json, std::string_view secret_hex,
                                           std::string_view seconds) {
  std::string error;
  const auto json = platform::parse_json(config_json);
  const auto config = json ? turn_relay_config_from_json(*json, error) : std::nullopt;
  const auto secret = platform::hex_decode(secret_hex);
  if (!config || !secret) {
    std::cerr << "bad config or secret: " << error << "\n";
    return std::nullopt;
  }
  TurnClocks clocks;
  clocks.wall_seconds = [now = std::stoull(std::string(seconds))] { return now; };
  return TurnRelayServer(*config, *secret, "harness", clocks);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "binding-response" && argc == 5) {
    const auto id = transaction_id(argv[2]);
    if (!id) return usage();
    const ip::udp::endpoint mapped(ip::make_address(argv[3]),
                                   static_cast<unsigned short>(std::stoul(argv[4])));
    std::cout << test::to_hex(test::binding_response(*id, mapped)) << "\n";
    return 0;
  }
  if (command == "attributes" && argc == 3) {
    const auto message = platform::hex_decode(argv[2]);
    if (!message || message->size() < kStunHeaderSize) return usage();
    platform::Json out = platform::Json::object();
    for (const auto& [type, value] :
         parse_stun_attributes(platform::text_view(*message).substr(kStunHeaderSize))) {
      out[std::to_string(type)] = test::to_hex(value);
    }
    std::cout << platform::write_json(out) << "\n";
    return 0;
  }
  if (command == "serve" && argc == 3) return serve(argv[2]);
  if (command == "credentials" && argc == 6) {
    auto server = server_from(argv[2], argv[3], argv[4]);
    if (!server) return 1;
    std::cout << platform::write_json(to_json(server->generate_credentials(argv[5]))) << "\n";
    return 0;
  }
  if (command == "ice-config" && argc == 7) {
    auto server = server_from(argv[2], argv[3], argv[4]);
    if (!server) return 1;
    if (std::string_view(argv[5]) != "-") server->set_public_address(std::string(argv[5]));
    std::cout << platform::write_json(to_json(server->get_ice_config(argv[6]))) << "\n";
    return 0;
  }
  return usage();
}
