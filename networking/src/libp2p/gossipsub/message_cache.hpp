// The message cache: the messages of the last `history_length` heartbeats, kept for IWANT, of
// which those of the last `history_gossip` heartbeats are announced in IHAVE. One window per
// heartbeat in a ring; shift() drops the oldest window, so expiry never scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "networking/libp2p/gossipsub/message_id.hpp"
#include "networking/libp2p/gossipsub/rpc.hpp"
#include "networking/libp2p/peer_id.hpp"

namespace networking::libp2p::gossipsub {

class MessageCache {
 public:
  struct Entry {
    std::string topic;
    Frame frame;  // the message as we forward it
    // How often each peer fetched the message through IWANT.
    std::vector<std::pair<PeerId, std::uint32_t>> fetches;
  };

  MessageCache(std::size_t history_length, std::size_t history_gossip);

  // Files the message in the newest window; false (and nothing changes) when it is there.
  bool put(const MessageId& id, std::string topic, Frame frame);
  // The message, when it is still cached.
  Entry* get(const MessageId& id);
  // Counts one more IWANT fetch of `entry` by `peer`; the count after it.
  static std::uint32_t count_fetch(Entry& entry, const PeerId& peer);
  // Appends the ids of the last `history_gossip` windows whose topic is `topic`.
  void gossip_ids(std::string_view topic, std::vector<MessageId>& out) const;
  // Opens a new window, dropping the messages of the oldest.
  void shift();

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  using Map = std::unordered_map<MessageId, Entry>;

  std::size_t history_gossip_;
  Map entries_;
  // Newest first; each window points at its entries (nodes of an unordered_map stay put).
  std::deque<std::vector<Map::value_type*>> windows_;
};

}  // namespace networking::libp2p::gossipsub
