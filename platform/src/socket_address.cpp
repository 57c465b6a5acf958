/*
 * Writes an IP address and port as text, bracketing IPv6 addresses so the port's colon stays
 * separable.
 */
#include "platform/socket_address.hpp"

namespace platform {

std::string socket_address_text(const boost::asio::ip::address& ip, unsigned short port) {
  std::string out;
  if (ip.is_v6()) out += '[';
  out += ip.to_string();
  if (ip.is_v6()) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace platform
