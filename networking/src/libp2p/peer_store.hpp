// What the swarm knows of other peers: addresses to dial them on and the protocols they
// announced. Bounded: a peer keeps its newest addresses and protocols, and the store drops the
// peer it heard of least recently once it is full.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "networking/libp2p/multiaddr.hpp"
#include "networking/libp2p/peer_id.hpp"

namespace networking::libp2p {

struct PeerStoreLimits {
  std::size_t max_peers = 4096;
  std::size_t max_addresses_per_peer = 32;
  std::size_t max_protocols_per_peer = 128;
  std::size_t max_protocol_bytes = 256;
};

// Not synchronised: the swarm's strand owns it.
class PeerStore {
 public:
  explicit PeerStore(PeerStoreLimits limits = {}) : limits_(limits) {}

  // Adds `address` (without a trailing /p2p) as the newest address of `peer`.
  void add_address(const PeerId& peer, const Multiaddr& address);
  void remove_address(const PeerId& peer, const Multiaddr& address);
  // Newest first; empty for an unknown peer.
  const std::vector<Multiaddr>& addresses(const PeerId& peer) const;

  // Replaces the protocols of `peer` (those beyond the limits are dropped).
  void set_protocols(const PeerId& peer, std::vector<std::string> protocols);
  const std::vector<std::string>& protocols(const PeerId& peer) const;
  bool supports(const PeerId& peer, std::string_view protocol) const;

  void remove(const PeerId& peer);
  std::size_t size() const noexcept { return peers_.size(); }
  std::vector<PeerId> peers() const;

 private:
  struct Entry {
    std::vector<Multiaddr> addresses;
    std::vector<std::string> protocols;
    std::list<PeerId>::iterator recency;
  };
  Entry& touch(const PeerId& peer);

  PeerStoreLimits limits_;
  std::unordered_map<PeerId, Entry> peers_;
  std::list<PeerId> recency_;  // least recently updated first
};

}  // namespace networking::libp2p
