// What the swarm reports to its members and its owner, each with a debug form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "networking/libp2p/multiaddr.hpp"
#include "networking/libp2p/peer_id.hpp"
#include "networking/libp2p/stream.hpp"

namespace networking::libp2p {

using ListenerId = std::uint64_t;

// How a connection came about: we dialed `address`, or we accepted it on `local_address`
// from `address`.
struct ConnectedPoint {
  bool dialer = false;
  Multiaddr address;
  Multiaddr local_address;  // the listener's side only
};

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  std::uint32_t num_established;  // connections to the peer, this one included
};

struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  ConnectedPoint endpoint;
  std::uint32_t num_established;  // connections to the peer that remain
  std::string cause;              // empty when we closed it
};

struct IncomingConnection {
  ConnectionId connection;
  Multiaddr local_address;
  Multiaddr remote_address;
};

struct IncomingConnectionError {
  ConnectionId connection;
  Multiaddr local_address;
  Multiaddr remote_address;
  std::string error;
};

struct OutgoingConnectionError {
  ConnectionId connection;
  std::optional<PeerId> peer;
  std::string error;
};

struct Dialing {
  std::optional<PeerId> peer;
  ConnectionId connection;
};

struct NewListenAddr {
  ListenerId listener;
  Multiaddr address;
};

struct ExpiredListenAddr {
  ListenerId listener;
  Multiaddr address;
};

struct ListenerClosed {
  ListenerId listener;
  std::vector<Multiaddr> addresses;
  std::string reason;
};

struct ListenerError {
  ListenerId listener;
  std::string error;
};

struct ExternalAddrConfirmed {
  Multiaddr address;
};

using SwarmEvent =
    std::variant<ConnectionEstablished, ConnectionClosed, IncomingConnection,
                 IncomingConnectionError, OutgoingConnectionError, Dialing, NewListenAddr,
                 ExpiredListenAddr, ListenerClosed, ListenerError, ExternalAddrConfirmed>;

// "ConnectionEstablished { peer_id: 12D3..., connection_id: 3, endpoint: Dialer { address:
// /ip4/... }, num_established: 1 }" and so on: the variant's name and its fields.
std::string debug_string(const SwarmEvent& event);

// Why a dial could not start or did not succeed.
struct DialError {
  enum class Kind : std::uint8_t {
    local_peer_id,        // the address or peer id is our own
    no_addresses,         // a dial by peer id found no address to try
    unsupported_address,  // not ip4 or ip6 with tcp (and an optional p2p)
    wrong_peer_id,        // the peer authenticated as another id than the address named
    transport,            // connect or upgrade failed
    aborted,              // the swarm stopped
  };
  Kind kind;
  std::string detail;

  // "UnsupportedAddress(/dns4/example.com/tcp/1)", "Transport(...)" and so on.
  std::string debug() const;
};

}  // namespace networking::libp2p
