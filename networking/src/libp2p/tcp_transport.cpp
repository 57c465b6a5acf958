/*
 * Works out the TCP multiaddresses a bound listener can be reached on, expanding a wildcard bind
 * into the addresses of the host's interfaces read with getifaddrs.
 */
#include "networking/libp2p/tcp_transport.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace networking::libp2p {

namespace asio = boost::asio;

std::vector<Multiaddr> listen_addresses(const asio::ip::tcp::endpoint& endpoint) {
  if (!endpoint.address().is_unspecified()) return {Multiaddr::from_tcp_endpoint(endpoint)};
  const bool v4 = endpoint.address().is_v4();
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  // If the interface list cannot be read, the result is empty rather than an error.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address and interfaces that are down are skipped; loopback interfaces are
    // not filtered out.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    asio::ip::address ip;
    if (v4 && entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      // s_addr is in network byte order, while address_v4 takes a host-order integer.
      ip = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (!v4 && entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(in6->sin6_addr.s6_addr, 16, bytes.begin());
      ip = asio::ip::address_v6(bytes);
      // Link-local addresses need a scope, which multiaddresses cannot carry.
      if (ip.to_v6().is_link_local()) continue;
    } else {
      continue;
    }
    const Multiaddr address = Multiaddr::from_tcp_endpoint({ip, endpoint.port()});
    // Several entries can name the same address; the first keeps its place in the result and later
    // ones are dropped.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace networking::libp2p
