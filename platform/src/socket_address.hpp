// The usual text form of a socket address: "10.0.0.1:80", "[::1]:7081".
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace platform {

std::string socket_address_text(const boost::asio::ip::address& ip, unsigned short port);

// For tcp and udp endpoints alike.
template <class Endpoint>
std::string socket_address_text(const Endpoint& endpoint) {
  return socket_address_text(endpoint.address(), endpoint.port());
}

}  // namespace platform
