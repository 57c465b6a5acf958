// Multiaddresses: self-describing network addresses ("/ip4/127.0.0.1/tcp/4001/p2p/12D3...")
// in their text and binary forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "networking/libp2p/peer_id.hpp"

namespace networking::libp2p {

// The protocols this system reads and writes, by their multicodec.
enum class Protocol : std::uint32_t {
  ip4 = 4,
  tcp = 6,
  ip6 = 41,
  dns = 53,
  dns4 = 54,
  dns6 = 55,
  dnsaddr = 56,
  udp = 273,
  p2p = 421,
};

// Host names in dns components; longer ones are refused in both forms.
inline constexpr std::size_t kMaxDnsNameBytes = 255;

// One component: its protocol and its value in binary form (a view into the address).
struct MultiaddrComponent {
  Protocol protocol;
  std::span<const std::uint8_t> value;
};

// An address as its binary form, which is always well formed: every constructor checks it.
class Multiaddr {
 public:
  Multiaddr() = default;  // the empty address

  // The text form: "/" + name + "/" + value for each component ("ipfs" is read as "p2p").
  // ip4 takes four decimal octets without leading zeros, ports decimal without leading
  // zeros, p2p a peer id in any of its text forms. On failure returns nothing and sets `error`.
  static std::optional<Multiaddr> parse(std::string_view text, std::string& error);
  static std::optional<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes,
                                             std::string& error);
  static Multiaddr from_tcp_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  bool empty() const noexcept { return bytes_.empty(); }
  std::vector<MultiaddrComponent> components() const;
  // Text form; p2p values in base58btc, ip6 in its shortest form.
  std::string to_string() const;

  // The peer id of the last component when it is p2p.
  std::optional<PeerId> peer_id() const;
  // This address with a trailing p2p component removed.
  Multiaddr without_peer_id() const;
  // This address followed by /p2p/<id>.
  Multiaddr with_peer_id(const PeerId& id) const;
  // ip4 or ip6, then tcp, then nothing else but an optional p2p: the endpoint.
  std::optional<boost::asio::ip::tcp::endpoint> tcp_endpoint() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend auto operator<=>(const Multiaddr&, const Multiaddr&) = default;

 private:
  explicit Multiaddr(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::vector<std::uint8_t> bytes_;
};

struct MultiaddrHash {
  std::size_t operator()(const Multiaddr& address) const noexcept;
};

}  // namespace networking::libp2p

template <>
struct fmt::formatter<networking::libp2p::Multiaddr> : fmt::formatter<std::string_view> {
  auto format(const networking::libp2p::Multiaddr& address, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(address.to_string(), ctx);
  }
};
