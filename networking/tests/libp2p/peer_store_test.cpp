/*
 * Exercises PeerStore's per-peer address list, protocol list and peer eviction under small limits.
 * Addresses are kept newest first with a cap, and a re-added address moves to the front. When the
 * store is full, adding a new peer drops the peer touched least recently, where setting protocols
 * also counts as a touch.
 */
#include "networking/libp2p/peer_store.hpp"

#include <gtest/gtest.h>

#include "networking/libp2p/keys.hpp"

namespace networking::libp2p {
namespace {

// The address always parses, so it is dereferenced without a check.
Multiaddr address(int port) {
  std::string error;
  return *Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(port), error);
}

TEST(PeerStore, KeepsTheNewestAddressesFirstWithoutDuplicatesOrPeerIds) {
  // As the assertions below show, this keeps at most 3 addresses per peer, and at most two
  // protocols, each non-empty and no longer than 10 characters.
  PeerStore store(PeerStoreLimits{16, 3, 2, 10});
  const PeerId peer = Keypair::generate().peer_id();
  store.add_address(peer, address(1));
  store.add_address(peer, address(2).with_peer_id(peer));
  // Re-adding address 1 moves it ahead of 2. Adding 3 then 4 gives 3,1,2 and then 4,3,1, so the
  // oldest, 2, falls out.
  store.add_address(peer, address(1));
  EXPECT_EQ(store.addresses(peer), (std::vector<Multiaddr>{address(1), address(2)}));
  store.add_address(peer, address(3));
  store.add_address(peer, address(4));
  EXPECT_EQ(store.addresses(peer), (std::vector<Multiaddr>{address(4), address(3), address(1)}));
  store.remove_address(peer, address(3));
  EXPECT_EQ(store.addresses(peer), (std::vector<Multiaddr>{address(4), address(1)}));

  store.set_protocols(peer, {"/a", std::string(11, 'x'), "", "/b", "/c"});
  EXPECT_EQ(store.protocols(peer), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(store.supports(peer, "/b"));
  EXPECT_FALSE(store.supports(peer, "/c"));
  EXPECT_TRUE(store.addresses(Keypair::generate().peer_id()).empty());
}

TEST(PeerStore, DropsThePeerHeardOfLeastRecentlyWhenFull) {
  PeerStore store(PeerStoreLimits{3, 4, 4, 64});
  std::vector<PeerId> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(Keypair::generate().peer_id());
    store.add_address(peers.back(), address(i));
  }
  store.set_protocols(peers[0], {"/a"});  // the first is now the most recent
  const PeerId newcomer = Keypair::generate().peer_id();
  // The fourth peer goes over the cap of 3, so peers[1], now the least recently touched, is
  // dropped.
  store.add_address(newcomer, address(9));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_TRUE(store.addresses(peers[1]).empty());
  EXPECT_FALSE(store.addresses(peers[0]).empty());
  EXPECT_FALSE(store.addresses(newcomer).empty());
  store.remove(peers[0]);
  EXPECT_EQ(store.size(), 2u);
}

}  // namespace
}  // namespace networking::libp2p
