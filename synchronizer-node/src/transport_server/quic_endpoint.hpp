// The QUIC endpoint of the client transports: QUIC with TLS 1.3 and ALPN "h3", no HTTP/3
// spoken. It records every client that opens a bidirectional stream in the connection
// registry and keeps the connection until the client closes it or it times out.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "networking/quic/quic_server_tls.hpp"
#include "synchronizer_node/transport_server/connection_registry.hpp"

namespace synchronizer_node::transport_server {

// Makes a fresh self-signed certificate, binds the UDP socket on `http3_addr` and launches
// the accept task on the current runtime's workers, then returns. Nothing in it waits on the
// network. Throws platform::Error when a step fails: the certificate, the TLS set-up, or the
// bind (with the operating system's message, e.g. when the port is in use).
boost::asio::awaitable<void> start_http3_server(boost::asio::ip::udp::endpoint http3_addr,
                                                std::shared_ptr<ConnectionRegistry> connections);
// The same with the given TLS credentials in place of the fresh self-signed certificate (a
// test's certificate authority issues them).
boost::asio::awaitable<void> start_http3_server(
    boost::asio::ip::udp::endpoint http3_addr, std::shared_ptr<ConnectionRegistry> connections,
    std::shared_ptr<const networking::quic::QuicServerTls> tls);

}  // namespace synchronizer_node::transport_server
