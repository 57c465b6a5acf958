#include "networking/libp2p/peer_store.hpp"

#include <algorithm>

namespace networking::libp2p {

namespace {
const std::vector<Multiaddr> kNoAddresses;
const std::vector<std::string> kNoProtocols;
}  // namespace

PeerStore::Entry& PeerStore::touch(const PeerId& peer) {
  if (const auto it = peers_.find(peer); it != peers_.end()) {
    recency_.splice(recency_.end(), recency_, it->second.recency);
    return it->second;
  }
  if (peers_.size() >= limits_.max_peers && !recency_.empty()) {
    peers_.erase(recency_.front());
    recency_.pop_front();
  }
  recency_.push_back(peer);
  Entry& entry = peers_[peer];
  entry.recency = std::prev(recency_.end());
  return entry;
}

void PeerStore::add_address(const PeerId& peer, const Multiaddr& address) {
  const Multiaddr plain = address.without_peer_id();
  if (plain.empty()) return;
  Entry& entry = touch(peer);
  auto& list = entry.addresses;
  list.erase(std::remove(list.begin(), list.end(), plain), list.end());
  list.insert(list.begin(), plain);
  if (list.size() > limits_.max_addresses_per_peer) list.resize(limits_.max_addresses_per_peer);
}

void PeerStore::remove_address(const PeerId& peer, const Multiaddr& address) {
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto& list = it->second.addresses;
  list.erase(std::remove(list.begin(), list.end(), address.without_peer_id()), list.end());
}

const std::vector<Multiaddr>& PeerStore::addresses(const PeerId& peer) const {
  const auto it = peers_.find(peer);
  return it == peers_.end() ? kNoAddresses : it->second.addresses;
}

void PeerStore::set_protocols(const PeerId& peer, std::vector<std::string> protocols) {
  std::erase_if(protocols, [this](const std::string& p) {
    return p.empty() || p.size() > limits_.max_protocol_bytes;
  });
  if (protocols.size() > limits_.max_protocols_per_peer) {
    protocols.resize(limits_.max_protocols_per_peer);
  }
  touch(peer).protocols = std::move(protocols);
}

const std::vector<std::string>& PeerStore::protocols(const PeerId& peer) const {
  const auto it = peers_.find(peer);
  return it == peers_.end() ? kNoProtocols : it->second.protocols;
}

bool PeerStore::supports(const PeerId& peer, std::string_view protocol) const {
  const auto& list = protocols(peer);
  return std::find(list.begin(), list.end(), protocol) != list.end();
}

void PeerStore::remove(const PeerId& peer) {
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  recency_.erase(it->second.recency);
  peers_.erase(it);
}

std::vector<PeerId> PeerStore::peers() const { return {recency_.begin(), recency_.end()}; }

}  // namespace networking::libp2p
