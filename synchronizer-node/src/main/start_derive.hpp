// The values `start` derives from its options before it builds anything: identity, region,
// capability override, addresses and the published endpoints. No I/O except where a function
// says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace synchronizer_node {

inline constexpr std::string_view kSynchronizerIdPrefix = "sync-";
inline constexpr std::string_view kUnknownHostName = "unknown";
inline constexpr std::string_view kDefaultRegion = "auto";
inline constexpr std::uint16_t kWsPort = 7081;
inline constexpr std::uint16_t kWebrtcPort = 7082;
inline constexpr std::uint16_t kQuicPort = 7083;
inline constexpr std::string_view kSnapshotSubdirectory = "snapshots";

// This machine's host name; nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_host_name();

// "sync-" and the host name, lower-cased by the full Unicode mapping with every space
// (U+0020) made "-"; "sync-unknown" without a host name. Other characters stay as they are.
std::string synchronizer_id_from_host_name(const std::optional<std::string>& host_name);

// The `id` option as supplied, else the id derived from this machine's host name.
std::string derive_synchronizer_id(const std::optional<std::string>& id);

// The `region` option as supplied, else "auto".
std::string derive_region(const std::optional<std::string>& region);

// The capability values the `capabilities` option sets; a field stays empty unless the text is
// one JSON object whose member of that name is an integer from 0 to 4294967295.
struct CapabilityOverride {
  std::optional<std::uint32_t> max_sessions = std::nullopt;
  std::optional<std::uint32_t> storage_gb = std::nullopt;
  std::optional<std::uint32_t> bandwidth_mbps = std::nullopt;

  friend bool operator==(const CapabilityOverride&, const CapabilityOverride&) = default;
};
// Text that is not one JSON document gives no override at all; nothing is logged.
CapabilityOverride parse_capability_override(std::string_view text);

// Creates the storage directory with every missing parent; one that exists is fine, and an
// empty path names the current directory. Throws platform::Error with the operating system's
// message.
void create_storage_directory(const std::string& path);

// A socket address literal: an IPv4 address or an IPv6 address in brackets, ":" and a decimal
// port ("0.0.0.0:7080", "[::1]:7080"). Host names and IPv6 zones are refused. Throws
// platform::Error "invalid socket address syntax".
boost::asio::ip::tcp::endpoint parse_socket_address(std::string_view text);

// The `public_ip` option as supplied, else the API address's IP in its standard text form
// (an IPv6 address without brackets).
std::string derive_public_ip(const std::optional<std::string>& public_ip,
                             const boost::asio::ip::tcp::endpoint& api_addr);

// The public IP as the host of a URL: an IPv6 address given without brackets is put in
// brackets; anything else is used as it stands.
std::string url_host(const std::string& public_ip);

// The `public_endpoint` option as supplied, else "ws://" + public IP + ":7081".
std::string derive_public_endpoint(const std::optional<std::string>& public_endpoint,
                                   const std::string& public_ip);

// Where the client transports listen: the API address's IP, never the public IP.
struct ListenAddresses {
  boost::asio::ip::tcp::endpoint ws;
  boost::asio::ip::tcp::endpoint webrtc;
  boost::asio::ip::tcp::endpoint http3;
};
ListenAddresses listen_addresses(const boost::asio::ip::tcp::endpoint& api_addr);

// The node's published endpoint list, in this order: QUIC ("https://P:7083/webtransport"),
// signalling ("https://P:7082/signal"), WebSocket ("wss://P:7081/ws"), API ("http://P:port").
// Secure schemes are what peers are told, whatever the listeners themselves speak.
std::vector<std::string> published_endpoints(const std::string& public_ip,
                                             std::uint16_t api_port);

}  // namespace synchronizer_node
