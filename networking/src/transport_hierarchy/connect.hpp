// The connect operations of the transport record: which transport each kind stands for, and
// dialling one endpoint URL.
//
// Kind i is dialled at endpoint_{i+1}:
//   0  a QUIC stream, "https://host[:port]/..." (the form the node publishes for its endpoint)
//   1  a WebRTC data channel
//   2  a WebSocket, "ws://" or "wss://"
//   3  encrypted TCP, "tcp://host:port", with TransportOptions::tcp_key
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "networking/transport_hierarchy.hpp"
#include "networking/transport_hierarchy/transport_options.hpp"

namespace networking {

// How connect names a kind in its log lines and causes: "QUIC stream", "WebRTC", "WebSocket",
// "encrypted TCP".
std::string_view transport_kind_name(TransportKind kind) noexcept;

// The endpoint a kind is dialled at.
const std::optional<std::string>& endpoint_of(const TransportEndpoints& endpoints,
                                              TransportKind kind) noexcept;

// Dials `url` as a transport of `kind`, within options.attempt_limit. A URL that this kind
// cannot dial (another scheme, "webtransport://active") fails like an unreachable one. Throws
// TransportError.
boost::asio::awaitable<std::unique_ptr<Transport>> dial_transport(TransportKind kind,
                                                                  std::string_view url,
                                                                  const TransportOptions& options);

}  // namespace networking
