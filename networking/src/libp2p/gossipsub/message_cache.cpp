#include "networking/libp2p/gossipsub/message_cache.hpp"

#include <algorithm>

namespace networking::libp2p::gossipsub {

MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip)
    : history_gossip_(history_gossip), windows_(std::max<std::size_t>(history_length, 1)) {}

bool MessageCache::put(const MessageId& id, std::string topic, Frame frame) {
  auto [it, added] = entries_.try_emplace(id, Entry{std::move(topic), std::move(frame), {}});
  if (added) windows_.front().push_back(&*it);
  return added;
}

MessageCache::Entry* MessageCache::get(const MessageId& id) {
  const auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::uint32_t MessageCache::count_fetch(Entry& entry, const PeerId& peer) {
  for (auto& [who, count] : entry.fetches) {
    if (who == peer) return ++count;
  }
  entry.fetches.emplace_back(peer, 1);
  return 1;
}

void MessageCache::gossip_ids(std::string_view topic, std::vector<MessageId>& out) const {
  const std::size_t windows = std::min(history_gossip_, windows_.size());
  for (std::size_t w = 0; w < windows; ++w) {
    for (const auto* entry : windows_[w]) {
      if (entry->second.topic == topic) out.push_back(entry->first);
    }
  }
}

void MessageCache::shift() {
  for (const auto* entry : windows_.back()) {
    const MessageId id = entry->first;  // not a reference into the node being erased
    entries_.erase(id);
  }
  windows_.pop_back();
  windows_.emplace_front();
}

}  // namespace networking::libp2p::gossipsub
