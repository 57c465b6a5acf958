// A TURN/STUN relay on the command line, for peers outside the process (aioice, aiortc,
// Chromium) to be pointed at:
//
//   turn-test-server [--listen IP] [--public-ip IP] [--port N] [--tcp-port N]
//                    [--relay-ports MIN-MAX] [--allow-loopback] [--user ID]
//                    [--per-user N] [--bandwidth BYTES] [--lifetime SECS] [--log FILTER]
//
// It starts the relay with a random node secret, prints one line of JSON with its address and a
// fresh ICE description for the user ({"listen": ..., "ice": {...}}), and then reads commands
// on standard input, answering each with one JSON line:
//   ice <user id>   a fresh ICE description
//   stats           the health status and every counter
// End of input stops the relay and the program. Log lines go to standard error, as FILTER
// selects them (target=level directives, default "error"), so that standard output carries
// only the JSON lines.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/rand.h>

#include "networking/turn_relay/server.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace {

namespace ip = boost::asio::ip;
using namespace networking::turn_relay;

int usage(std::string_view why) {
  std::cerr << "turn-test-server: " << why
            << "\nusage: turn-test-server [--listen IP] [--public-ip IP] [--port N] [--tcp-port N] "
               "[--relay-ports MIN-MAX] [--allow-loopback] [--user ID] [--per-user N] [--bandwidth BYTES] "
               "[--lifetime SECS] [--log FILTER]\n";
  return 2;
}

std::optional<std::uint64_t> number(std::string_view text, std::uint64_t max) {
  try {
    std::size_t used = 0;
    const std::uint64_t value = std::stoull(std::string(text), &used);
    if (used != text.size() || value > max) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

platform::Json stats_json(const TurnRelayServer& server) {
  const TurnStats& s = *server.stats();
  return platform::Json{{"health", to_json(server.health_check())},
                        {"active_allocations", s.active_allocations.load()},
                        {"allocations_created", s.allocations_created.load()},
                        {"requests", s.requests.load()},
                        {"rate_limited", s.rate_limited.load()},
                        {"auth_failures", s.auth_failures.load()},
                        {"packets_to_peers", s.packets_to_peers.load()},
                        {"bytes_to_peers", s.bytes_to_peers.load()},
                        {"packets_to_clients", s.packets_to_clients.load()},
                        {"bytes_to_clients", s.bytes_to_clients.load()},
                        {"dropped_no_permission", s.dropped_no_permission.load()},
                        {"dropped_over_bandwidth", s.dropped_over_bandwidth.load()}};
}

}  // namespace

int main(int argc, char** argv) {
  TurnRelayConfig config;
  TurnServeOptions options;
  std::string user = "test-user";
  std::string log_filter = "error";
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--allow-loopback") {
      options.allow_loopback_peers = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value of " + std::string(flag));
    const std::string_view value = argv[++i];
    boost::system::error_code error;
    if (flag == "--listen" || flag == "--public-ip") {
      const ip::address address = ip::make_address(value, error);
      if (error) return usage("not an IP address: " + std::string(value));
      (flag == "--listen" ? options.listen : options.public_ip.emplace()) = address;
    } else if (flag == "--port" || flag == "--tcp-port") {
      const auto port = number(value, 65535);
      if (!port) return usage("not a port: " + std::string(value));
      (flag == "--port" ? config.stun_port : config.tcp_port) = static_cast<std::uint16_t>(*port);
    } else if (flag == "--relay-ports") {
      const std::size_t dash = value.find('-');
      const auto low = number(value.substr(0, dash), 65535);
      const auto high = dash == std::string_view::npos ? std::nullopt : number(value.substr(dash + 1), 65535);
      if (!low || !high || *low > *high) return usage("not a port range: " + std::string(value));
      config.relay_port_min = static_cast<std::uint16_t>(*low);
      config.relay_port_max = static_cast<std::uint16_t>(*high);
    } else if (flag == "--user") {
      user = value;
    } else if (flag == "--log") {
      log_filter = value;
    } else if (flag == "--per-user" || flag == "--bandwidth" || flag == "--lifetime") {
      const auto n = number(value, UINT64_MAX);
      if (!n) return usage("not a number: " + std::string(value));
      (flag == "--per-user" ? config.setting_a : flag == "--bandwidth" ? config.setting_b : config.setting_c) = *n;
    } else {
      return usage("unknown option " + std::string(flag));
    }
  }

  std::vector<std::string> notices;
  platform::log::install({platform::log::parse_filter(log_filter, notices), false, 2});
  for (const std::string& notice : notices) std::cerr << "turn-test-server: " << notice << "\n";

  std::array<std::uint8_t, 32> secret;
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return usage("no random bytes");
  TurnRelayServer server(config, secret, "turn-test-server");
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  if (const auto error = server.start(io.get_executor(), options)) {
    std::cerr << "turn-test-server: " << error->message() << "\n";
    return 1;
  }
  std::thread runner([&io] { io.run(); });

  std::cout << platform::write_json(platform::Json{{"listen", options.listen.to_string()},
                                                   {"stun_port", config.stun_port},
                                                   {"tcp_port", config.tcp_port},
                                                   {"ice", to_json(server.get_ice_config(user))}})
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("ice ")) {
      std::cout << platform::write_json(to_json(server.get_ice_config(line.substr(4)))) << std::endl;
    } else if (line == "stats") {
      std::cout << platform::write_json(stats_json(server)) << std::endl;
    } else {
      std::cout << platform::write_json(platform::Json{{"error", "unknown command"}}) << std::endl;
    }
  }
  server.stop();
  work.reset();
  runner.join();
  platform::log::flush();
  return 0;
}
