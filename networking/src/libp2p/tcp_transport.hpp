// The TCP side of the overlay: which addresses can be dialed, and the addresses a listener
// is reachable on.
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "networking/libp2p/multiaddr.hpp"

namespace networking::libp2p {

// The listen backlog of every listener.
inline constexpr int kListenBacklog = 1024;

// The addresses a listener bound to `endpoint` is reachable on: the endpoint itself, or for
// 0.0.0.0 (::) every IPv4 (IPv6) address of the host's interfaces that are up, with the
// bound port.
std::vector<Multiaddr> listen_addresses(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace networking::libp2p
