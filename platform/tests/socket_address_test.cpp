#include "platform/socket_address.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace platform {
namespace {

TEST(SocketAddressText, IPv6InBrackets) {
  using boost::asio::ip::make_address;
  EXPECT_EQ(socket_address_text(boost::asio::ip::tcp::endpoint(make_address("10.1.2.3"), 80)),
            "10.1.2.3:80");
  EXPECT_EQ(socket_address_text(boost::asio::ip::udp::endpoint(make_address("::1"), 7083)),
            "[::1]:7083");
  EXPECT_EQ(socket_address_text(make_address("0.0.0.0"), 7080), "0.0.0.0:7080");
}

}  // namespace
}  // namespace platform
