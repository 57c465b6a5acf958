/*
 * Turns each swarm event and dial error into a one-line debug string: a name, then the fields in
 * braces, with optional values shown as Some(...) or None and free text quoted and escaped by
 * fmt's {:?} format. debug_string hands the event to std::visit with Debug, which has one overload
 * for each alternative of SwarmEvent, so an alternative added without an overload stops the build.
 */
#include "networking/libp2p/swarm_event.hpp"

#include <fmt/format.h>

namespace networking::libp2p {

namespace {

// An accepted connection shows both sides, with the peer's address as send_back_addr; a dialed one
// shows only the address that was dialed.
std::string point(const ConnectedPoint& p) {
  if (p.dialer) return fmt::format("Dialer {{ address: {} }}", p.address);
  return fmt::format("Listener {{ local_addr: {}, send_back_addr: {} }}", p.local_address, p.address);
}

// A dial by address without a /p2p part has no peer, which prints as None.
std::string optional_peer(const std::optional<PeerId>& peer) {
  return peer ? fmt::format("Some({})", *peer) : "None";
}

// Elements are separated by ", " inside square brackets, so an empty list prints as [].
std::string addresses(const std::vector<Multiaddr>& list) {
  return fmt::format("[{}]", fmt::join(list, ", "));
}

struct Debug {
  std::string operator()(const ConnectionEstablished& e) const {
    return fmt::format("ConnectionEstablished {{ peer_id: {}, connection_id: {}, endpoint: {}, num_established: {} }}",
                       e.peer, e.connection, point(e.endpoint), e.num_established);
  }
  std::string operator()(const ConnectionClosed& e) const {
    // An empty cause marks a connection we closed ourselves and prints None; any other text prints
    // as Some("...") with quotes and escapes.
    return fmt::format("ConnectionClosed {{ peer_id: {}, connection_id: {}, endpoint: {}, num_established: {}, cause: {} }}",
                       e.peer, e.connection, point(e.endpoint), e.num_established,
                       e.cause.empty() ? "None" : fmt::format("Some({:?})", e.cause));
  }
  std::string operator()(const IncomingConnection& e) const {
    return fmt::format("IncomingConnection {{ connection_id: {}, local_addr: {}, send_back_addr: {} }}",
                       e.connection, e.local_address, e.remote_address);
  }
  std::string operator()(const IncomingConnectionError& e) const {
    return fmt::format("IncomingConnectionError {{ connection_id: {}, local_addr: {}, send_back_addr: {}, error: {:?} }}",
                       e.connection, e.local_address, e.remote_address, e.error);
  }
  std::string operator()(const OutgoingConnectionError& e) const {
    return fmt::format("OutgoingConnectionError {{ connection_id: {}, peer_id: {}, error: {:?} }}",
                       e.connection, optional_peer(e.peer), e.error);
  }
  std::string operator()(const Dialing& e) const {
    return fmt::format("Dialing {{ peer_id: {}, connection_id: {} }}", optional_peer(e.peer), e.connection);
  }
  std::string operator()(const NewListenAddr& e) const {
    return fmt::format("NewListenAddr {{ listener_id: {}, address: {} }}", e.listener, e.address);
  }
  std::string operator()(const ExpiredListenAddr& e) const {
    return fmt::format("ExpiredListenAddr {{ listener_id: {}, address: {} }}", e.listener, e.address);
  }
  std::string operator()(const ListenerClosed& e) const {
    return fmt::format("ListenerClosed {{ listener_id: {}, addresses: {}, reason: {:?} }}", e.listener,
                       addresses(e.addresses), e.reason);
  }
  std::string operator()(const ListenerError& e) const {
    return fmt::format("ListenerError {{ listener_id: {}, error: {:?} }}", e.listener, e.error);
  }
  std::string operator()(const ExternalAddrConfirmed& e) const {
    return fmt::format("ExternalAddrConfirmed {{ address: {} }}", e.address);
  }
};

}  // namespace

// The variant's active alternative picks the Debug overload, so no event type is tested by hand.
std::string debug_string(const SwarmEvent& event) { return std::visit(Debug{}, event); }

// Only the transport detail is quoted; the other details are addresses or peer ids printed as they
// are. "Unknown" covers a Kind value outside the enumerators, which a switch over an enum class
// can still receive.
std::string DialError::debug() const {
  switch (kind) {
    case Kind::local_peer_id: return fmt::format("LocalPeerId({})", detail);
    case Kind::no_addresses: return "NoAddresses";
    case Kind::unsupported_address: return fmt::format("UnsupportedAddress({})", detail);
    case Kind::wrong_peer_id: return fmt::format("WrongPeerId({})", detail);
    case Kind::transport: return fmt::format("Transport({:?})", detail);
    case Kind::aborted: return "Aborted";
  }
  return "Unknown";
}

}  // namespace networking::libp2p
