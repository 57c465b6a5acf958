// Driving a router by hand: peers with fixed keys, RPCs built as a peer would send them, and
// what the router sent read back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "networking/libp2p/gossipsub/router.hpp"
#include "networking/libp2p/varint.hpp"

namespace networking::libp2p::gossipsub::testing {

using proto::gossipsub::RPC;

inline Keypair key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return Keypair::from_seed(seed);
}

// Time points as seconds from an arbitrary start.
inline TimePoint at(double seconds) {
  return TimePoint{} + std::chrono::hours(1) +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

inline RPC parse(const Frame& frame) {
  const VarintRead length = read_varint(*frame);
  RPC rpc;
  if (length.status != VarintStatus::ok || length.length + length.value != frame->size() ||
      !rpc.ParseFromArray(frame->data() + length.length, static_cast<int>(length.value))) {
    ADD_FAILURE() << "the router sent a frame that is no RPC";
  }
  return rpc;
}

// What one Output sent, RPC by RPC.
struct Sent {
  PeerId to;
  RPC rpc;
};

inline std::vector<Sent> sent(const Output& out) {
  std::vector<Sent> list;
  for (const auto& t : out.transmits) list.push_back({t.peer, parse(t.frame)});
  return list;
}

inline std::set<PeerId> grafted(const Output& out, const std::string& topic) {
  std::set<PeerId> peers;
  for (const auto& s : sent(out)) {
    for (const auto& g : s.rpc.control().graft()) {
      if (g.topicid() == topic) peers.insert(s.to);
    }
  }
  return peers;
}

// The peers pruned on `topic`, with the backoff each PRUNE carried.
inline std::map<PeerId, std::optional<std::uint64_t>> pruned(const Output& out, const std::string& topic) {
  std::map<PeerId, std::optional<std::uint64_t>> peers;
  for (const auto& s : sent(out)) {
    for (const auto& p : s.rpc.control().prune()) {
      if (p.topicid() == topic) peers[s.to] = p.has_backoff() ? std::optional(p.backoff()) : std::nullopt;
    }
  }
  return peers;
}

// The message ids each peer was told of in IHAVE.
inline std::map<PeerId, std::set<std::string>> ihaves(const Output& out) {
  std::map<PeerId, std::set<std::string>> told;
  for (const auto& s : sent(out)) {
    for (const auto& h : s.rpc.control().ihave()) {
      for (const auto& id : h.messageids()) told[s.to].insert(id);
    }
  }
  return told;
}

inline std::vector<std::string> iwants(const Output& out, const PeerId& to) {
  std::vector<std::string> ids;
  for (const auto& s : sent(out)) {
    if (s.to != to) continue;
    for (const auto& w : s.rpc.control().iwant()) ids.insert(ids.end(), w.messageids().begin(), w.messageids().end());
  }
  return ids;
}

// The peers a message with `data` went to, once per copy.
inline std::multiset<PeerId> message_recipients(const Output& out, const std::string& data) {
  std::multiset<PeerId> peers;
  for (const auto& s : sent(out)) {
    for (const auto& m : s.rpc.publish()) {
      if (m.data() == data) peers.insert(s.to);
    }
  }
  return peers;
}

inline std::vector<MessageEvent> delivered(const Output& out) {
  std::vector<MessageEvent> list;
  for (const auto& e : out.events) {
    if (const auto* m = std::get_if<MessageEvent>(&e)) list.push_back(*m);
  }
  return list;
}

inline std::string id_text(const MessageId& id) {
  const auto b = id.bytes();
  return {b.begin(), b.end()};
}

// RPCs as a peer sends them.
inline RPC subscription(const std::string& topic, bool subscribe = true) {
  RPC rpc;
  auto* sub = rpc.add_subscriptions();
  sub->set_subscribe(subscribe);
  sub->set_topicid(topic);
  return rpc;
}

inline RPC graft(const std::string& topic) {
  RPC rpc;
  rpc.mutable_control()->add_graft()->set_topicid(topic);
  return rpc;
}

inline RPC prune(const std::string& topic, std::optional<std::uint64_t> backoff = std::nullopt) {
  RPC rpc;
  auto* p = rpc.mutable_control()->add_prune();
  p->set_topicid(topic);
  if (backoff) p->set_backoff(*backoff);
  return rpc;
}

inline RPC ihave(const std::string& topic, const std::vector<std::string>& ids) {
  RPC rpc;
  auto* h = rpc.mutable_control()->add_ihave();
  h->set_topicid(topic);
  for (const auto& id : ids) h->add_messageids(id);
  return rpc;
}

inline RPC iwant(const std::vector<std::string>& ids) {
  RPC rpc;
  auto* w = rpc.mutable_control()->add_iwant();
  for (const auto& id : ids) w->add_messageids(id);
  return rpc;
}

// A message signed by `author` the way every peer of the overlay signs.
inline proto::gossipsub::Message signed_message(const Keypair& author, std::uint64_t seqno,
                                                const std::string& topic, const std::string& data) {
  proto::gossipsub::Message m;
  const auto from = author.peer_id().bytes();
  m.set_from(from.data(), from.size());
  m.set_data(data);
  const auto seq = seqno_bytes(seqno);
  m.set_seqno(seq.data(), seq.size());
  m.set_topic(topic);
  std::vector<std::uint8_t> scratch;
  MessageFields fields;
  fields.from = from;
  fields.data = platform::byte_view(data);
  fields.seqno = seq;
  fields.topic = topic;
  const auto signature = sign(author, fields, scratch);
  m.set_signature(signature.data(), signature.size());
  return m;
}

inline RPC publishing(const proto::gossipsub::Message& message) {
  RPC rpc;
  *rpc.add_publish() = message;
  return rpc;
}

// The author's encoded key (its peer id without the two multihash bytes) and the seqno.
inline std::string message_id(const proto::gossipsub::Message& m) { return m.from().substr(2) + m.seqno(); }

// A router and the peers around it, all known to it; peers whose index is in `outbound` were
// dialed by us.
struct Rig {
  explicit Rig(Config config, std::size_t peer_count, std::set<std::size_t> outbound = {},
               std::uint64_t seed = 1)
      : router(config, key(200), RouterOptions{seed, 1000}) {
    for (std::size_t i = 0; i < peer_count; ++i) {
      keys.push_back(key(static_cast<std::uint8_t>(i + 1)));
      Output out;
      router.add_peer(keys.back().peer_id(), outbound.contains(i), out);
    }
  }

  const PeerId& peer(std::size_t i) const { return keys.at(i).peer_id(); }
  std::size_t index(const PeerId& id) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].peer_id() == id) return i;
    }
    return keys.size();
  }
  template <class Container>
  std::set<std::size_t> indices(const Container& ids) const {
    std::set<std::size_t> out;
    for (const auto& id : ids) out.insert(index(id));
    return out;
  }

  Output from(std::size_t i, const RPC& rpc, TimePoint now) {
    Output out;
    router.handle_rpc(peer(i), rpc, now, out);
    return out;
  }
  // Every peer in [first, last) subscribes to `topic`.
  void subscribe_peers(const std::string& topic, std::size_t first, std::size_t last, TimePoint now) {
    for (std::size_t i = first; i < last; ++i) from(i, subscription(topic), now);
  }
  Output subscribe(const std::string& topic, TimePoint now) {
    Output out;
    const auto joined = router.subscribe(topic, now, out);
    EXPECT_TRUE(joined && *joined);
    return out;
  }
  Output heartbeat(TimePoint now) {
    Output out;
    router.heartbeat(now, out);
    return out;
  }
  std::set<std::size_t> mesh(const std::string& topic) const { return indices(router.mesh_peers(topic)); }

  Router router;
  std::vector<Keypair> keys;
};

}  // namespace networking::libp2p::gossipsub::testing
