/*
 * Helpers that turn start's options into the node's identity, region, capability override, listen
 * addresses and published URLs; only read_host_name and create_storage_directory touch the system.
 * The parsing differs in strictness: parse_socket_address accepts only IP literals with a decimal
 * port and throws platform::Error otherwise, while parse_capability_override silently drops
 * anything it cannot read. url_host is shared by derive_public_endpoint and published_endpoints,
 * so an IPv6 public IP gets brackets in every URL built here.
 */
#include "synchronizer_node/main/start_derive.hpp"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace synchronizer_node {
namespace {

namespace ip = boost::asio::ip;

std::string lower_case(const std::string& text) {
  // Lower-cases with ICU's root locale, so the result does not depend on the process's locale
  // settings.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

// An integer member from 0 to 4294967295; anything else sets nothing.
std::optional<std::uint32_t> capability_value(const platform::Json& document, const char* key) {
  auto found = document.find(key);
  if (found == document.end()) return std::nullopt;
  std::uint64_t value = 0;
  // A JSON integer can be held as unsigned or as signed. A negative value such as -1, a float or a
  // string gives nothing.
  if (found->is_number_unsigned()) {
    value = found->get<std::uint64_t>();
  } else if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(found->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  // For example, 4294967296 is refused here instead of wrapping to 0.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

[[noreturn]] void invalid_socket_address() {
  throw platform::Error("invalid socket address syntax");
}

// One to five decimal digits, at most 65535.
std::uint16_t parse_port(std::string_view text) {
  // Refusing six or more digits keeps the loop's result at most 99999, so the unsigned accumulator
  // cannot overflow.
  if (text.empty() || text.size() > 5) invalid_socket_address();
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') invalid_socket_address();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  // For example, "65536" passes the digit loop and is refused here.
  if (port > std::numeric_limits<std::uint16_t>::max()) invalid_socket_address();
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::optional<std::string> read_host_name() {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the last byte
  // stays a terminator even if the name is truncated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  std::string host_name(name);
  if (!platform::is_valid_utf8(host_name)) return std::nullopt;
  return host_name;
}

std::string synchronizer_id_from_host_name(const std::optional<std::string>& host_name) {
  // For example, host name "My Host" gives "sync-my-host".
  std::string id = lower_case(host_name.value_or(std::string(kUnknownHostName)));
  for (char& c : id) {
    if (c == ' ') c = '-';
  }
  return std::string(kSynchronizerIdPrefix) + id;
}

std::string derive_synchronizer_id(const std::optional<std::string>& id) {
  if (id) return *id;
  return synchronizer_id_from_host_name(read_host_name());
}

std::string derive_region(const std::optional<std::string>& region) {
  return region.value_or(std::string(kDefaultRegion));
}

CapabilityOverride parse_capability_override(std::string_view text) {
  std::optional<platform::Json> document = platform::parse_json(text);
  // Valid JSON that is not an object, such as "[1]", also gives an empty override.
  if (!document || !document->is_object()) return {};
  return {.max_sessions = capability_value(*document, "max_sessions"),
          .storage_gb = capability_value(*document, "storage_gb"),
          .bandwidth_mbps = capability_value(*document, "bandwidth_mbps")};
}

void create_storage_directory(const std::string& path) {
  // An empty path is accepted without creating anything.
  if (path.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw platform::Error(error.message());
}

ip::tcp::endpoint parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // "[::1]:7080" splits at "]:" into host "::1" and port "7080"; "[::1]" with no port is
    // refused.
    auto close = text.find("]:");
    if (close == std::string_view::npos) invalid_socket_address();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // A zone ("fe80::1%eth0") would be looked up among this machine's interfaces.
    if (host.find('%') != std::string_view::npos) invalid_socket_address();
  } else {
    // rfind takes the last colon, so "::1:80" without brackets gives host "::1", which
    // make_address_v4 then refuses.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) invalid_socket_address();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code error;
  ip::address address;
  // The bracket form decides which parser is used, so an IPv4 address in brackets and an IPv6
  // address without them are both refused.
  if (text.starts_with('[')) {
    address = ip::make_address_v6(std::string(host), error);
  } else {
    address = ip::make_address_v4(std::string(host), error);
  }
  if (error) invalid_socket_address();
  return {address, parse_port(port)};
}

std::string derive_public_ip(const std::optional<std::string>& public_ip,
                             const ip::tcp::endpoint& api_addr) {
  if (public_ip) return *public_ip;
  return api_addr.address().to_string();
}

std::string url_host(const std::string& public_ip) {
  boost::system::error_code error;
  ip::make_address_v6(public_ip, error);
  if (error) return public_ip;
  return "[" + public_ip + "]";
}

std::string derive_public_endpoint(const std::optional<std::string>& public_endpoint,
                                   const std::string& public_ip) {
  if (public_endpoint) return *public_endpoint;
  return fmt::format("ws://{}:{}", url_host(public_ip), kWsPort);
}

ListenAddresses listen_addresses(const ip::tcp::endpoint& api_addr) {
  return {.ws = {api_addr.address(), kWsPort},
          .webrtc = {api_addr.address(), kWebrtcPort},
          .http3 = {api_addr.address(), kQuicPort}};
}

std::vector<std::string> published_endpoints(const std::string& public_ip,
                                             std::uint16_t api_port) {
  std::string host = url_host(public_ip);
  return {fmt::format("https://{}:{}/webtransport", host, kQuicPort),
          fmt::format("https://{}:{}/signal", host, kWebrtcPort),
          fmt::format("wss://{}:{}/ws", host, kWsPort),
          fmt::format("http://{}:{}", host, api_port)};
}

}  // namespace synchronizer_node
