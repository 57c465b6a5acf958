#include "networking/libp2p/gossipsub/router.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace networking::libp2p::gossipsub {

namespace {

inline constexpr std::string_view kLogTarget = "networking::libp2p::gossipsub";

std::uint64_t os_random_u64() {
  std::array<std::uint8_t, 8> bytes;
  platform::fill_os_random(bytes);
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A PRUNE's backoff field is whole seconds; round up, so the peer never waits too little.
std::uint64_t whole_seconds(std::chrono::milliseconds d) noexcept {
  return static_cast<std::uint64_t>((d.count() + 999) / 1000);
}

template <class Map>
auto* find_in(Map& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

struct Debug {
  std::string operator()(const MessageEvent& e) const {
    return fmt::format("Message {{ author: {}, forwarder: {}, id: {}, topic: {:?}, data: {} bytes }}",
                       e.author, e.forwarder, e.id.to_hex(), e.topic, e.data.size());
  }
  std::string operator()(const SubscribedEvent& e) const {
    return fmt::format("Subscribed {{ peer_id: {}, topic: {:?} }}", e.peer, e.topic);
  }
  std::string operator()(const UnsubscribedEvent& e) const {
    return fmt::format("Unsubscribed {{ peer_id: {}, topic: {:?} }}", e.peer, e.topic);
  }
};

}  // namespace

std::string debug_string(const Event& event) { return std::visit(Debug{}, event); }

std::string PublishError::text(std::size_t max_transmit_size) const {
  switch (kind) {
    case Kind::duplicate: return "duplicate message";
    case Kind::insufficient_peers: return "no peers to send to";
    case Kind::too_large:
      return fmt::format("message too large: its RPC takes {} bytes, at most {} are sent", size,
                         max_transmit_size);
  }
  return "publish failed";
}

RouterOptions RouterOptions::random() { return {os_random_u64(), os_random_u64()}; }

Router::Router(Config config, Keypair identity, RouterOptions options)
    : config_(config),
      identity_(std::move(identity)),
      rng_(options.seed),
      next_seqno_(options.first_seqno),
      seen_(config.duplicate_cache_time),
      published_(config.published_message_ids_cache_time),
      mcache_(config.history_length, config.history_gossip) {}

// ---- peers ---------------------------------------------------------------------------------

void Router::add_peer(const PeerId& peer, bool outbound, Output& out) {
  auto [it, added] = peers_.try_emplace(peer);
  if (!added) return;
  it->second.outbound = outbound;
  RpcWriter writer(config_.max_transmit_size);
  for (const auto& [topic, mesh] : mesh_) writer.subscription(true, topic);
  flush(peer, writer, out);
}

void Router::remove_peer(const PeerId& peer) {
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  for (const auto& topic : it->second.topics) {
    if (const auto t = topic_peers_.find(topic); t != topic_peers_.end()) {
      t->second.erase(peer);
      if (t->second.empty()) topic_peers_.erase(t);
    }
  }
  for (auto& [topic, mesh] : mesh_) mesh.erase(peer);
  for (auto& [topic, fanout] : fanout_) fanout.peers.erase(peer);
  peers_.erase(it);
}

// ---- received RPCs -------------------------------------------------------------------------

void Router::handle_rpc(const PeerId& peer, const proto::gossipsub::RPC& rpc, TimePoint now, Output& out) {
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  PeerState& state = it->second;
  RpcWriter reply(config_.max_transmit_size);
  for (const auto& sub : rpc.subscriptions()) handle_subscription(peer, state, sub, now, reply, out);
  for (const auto& message : rpc.publish()) handle_message(peer, message, now, out);
  if (rpc.has_control()) {
    const auto& control = rpc.control();
    for (const auto& graft : control.graft()) handle_graft(peer, state, graft, now, reply);
    for (const auto& prune : control.prune()) handle_prune(peer, prune, now);
    // Each RPC that carries IHAVE counts once against the peer's IHAVE budget.
    if (control.ihave_size() > 0 && ++state.ihaves <= config_.max_ihave_messages) {
      std::vector<MessageId> wanted;
      for (const auto& ihave : control.ihave()) handle_ihave(peer, state, ihave, now, wanted);
      if (!wanted.empty()) reply.iwant(wanted);
    }
    for (const auto& iwant : control.iwant()) handle_iwant(peer, iwant, out);
  }
  flush(peer, reply, out);
}

void Router::handle_subscription(const PeerId& peer, PeerState& state,
                                 const proto::gossipsub::RPC::SubOpts& sub, TimePoint now,
                                 RpcWriter& reply, Output& out) {
  const std::string& topic = sub.topicid();
  if (topic.empty() || topic.size() > kMaxTopicBytes) return;
  if (sub.subscribe()) {
    if (state.topics.contains(topic) || state.topics.size() >= kMaxTopicsPerPeer) return;
    state.topics.insert(topic);
    topic_peers_[topic].insert(peer);
    out.events.push_back(SubscribedEvent{peer, topic});
    // A mesh short of peers takes the newcomer at once rather than at the next heartbeat.
    if (const auto mesh = mesh_.find(topic);
        mesh != mesh_.end() && mesh->second.size() < config_.mesh_n_low && !explicit_.contains(peer) &&
        !in_backoff_with_slack(topic, peer, now) && mesh->second.insert(peer).second) {
      reply.graft(topic);
    }
    return;
  }
  if (state.topics.erase(topic) == 0) return;
  if (const auto t = topic_peers_.find(topic); t != topic_peers_.end()) {
    t->second.erase(peer);
    if (t->second.empty()) topic_peers_.erase(t);
  }
  if (const auto mesh = mesh_.find(topic); mesh != mesh_.end()) mesh->second.erase(peer);
  if (const auto fanout = fanout_.find(topic); fanout != fanout_.end()) fanout->second.peers.erase(peer);
  out.events.push_back(UnsubscribedEvent{peer, topic});
}

const PublicKey* Router::cached_author_key(const PeerId& author, Refusal& refusal) {
  if (const auto it = author_keys_.find(author); it != author_keys_.end()) return &it->second;
  auto key = author_key(author);
  if (const auto* r = std::get_if<Refusal>(&key)) {
    refusal = *r;
    return nullptr;
  }
  if (author_keys_.size() >= kMaxCachedAuthorKeys) author_keys_.clear();
  return &author_keys_.emplace(author, std::move(std::get<PublicKey>(key))).first->second;
}

void Router::handle_message(const PeerId& source, const proto::gossipsub::Message& raw, TimePoint now,
                            Output& out) {
  auto checked = check_fields(raw);
  if (const auto* refusal = std::get_if<Refusal>(&checked)) {
    out.refused.emplace_back(source, *refusal);
    return;
  }
  const ReceivedMessage& message = std::get<ReceivedMessage>(checked);
  if (message.author == local_peer_id() || published_.contains(message.id, now)) {
    out.refused.emplace_back(source, Refusal::own_message);
    return;
  }
  // Duplicates go before any signature is checked: most copies of a message are duplicates.
  if (seen_.contains(message.id, now)) return;
  const auto mesh = mesh_.find(raw.topic());
  if (mesh == mesh_.end()) return;  // not a topic of ours
  Refusal refusal{};
  const PublicKey* key = cached_author_key(message.author, refusal);
  if (!key) {
    out.refused.emplace_back(source, refusal);
    return;
  }
  if (const auto bad = verify(message, *key, scratch_)) {
    out.refused.emplace_back(source, *bad);
    return;
  }
  seen_.insert(message.id, now);
  const Frame frame = message_frame(message.fields);
  mcache_.put(message.id, raw.topic(), frame);
  out.events.push_back(MessageEvent{message.author, source, message.id, raw.topic(),
                                    {raw.data().begin(), raw.data().end()}});
  // On to the mesh and to the explicit peers of the topic, but not back where it came from.
  auto forward = [&](const PeerId& peer) {
    if (peer != source && peer != message.author) out.transmits.push_back({peer, frame});
  };
  for (const PeerId& peer : mesh->second) forward(peer);
  if (const auto* subscribers = find_in(topic_peers_, raw.topic())) {
    for (const PeerId& peer : explicit_) {
      if (subscribers->contains(peer) && !mesh->second.contains(peer)) forward(peer);
    }
  }
}

void Router::handle_graft(const PeerId& peer, const PeerState& state,
                          const proto::gossipsub::ControlGraft& graft, TimePoint now, RpcWriter& reply) {
  const std::string& topic = graft.topicid();
  const auto mesh = mesh_.find(topic);
  // A GRAFT for a topic we do not have is ignored: answering would let anyone make us send.
  if (mesh == mesh_.end()) return;
  if (explicit_.contains(peer)) {
    LOG_WARN("gossipsub: GRAFT on {:?} from explicit peer {}; answered with PRUNE", topic, peer);
    prune_to(peer, topic, config_.prune_backoff, now, reply);
    return;
  }
  if (mesh->second.contains(peer)) return;
  if (in_backoff(topic, peer, now)) {
    LOG_DEBUG("gossipsub: GRAFT on {:?} from {} within its backoff; answered with PRUNE", topic, peer);
    prune_to(peer, topic, config_.prune_backoff, now, reply);
    return;
  }
  // A full mesh takes only outbound peers, so inbound connections cannot crowd it.
  if (mesh->second.size() >= config_.mesh_n_high && !state.outbound) {
    prune_to(peer, topic, config_.prune_backoff, now, reply);
    return;
  }
  mesh->second.insert(peer);
}

void Router::handle_prune(const PeerId& peer, const proto::gossipsub::ControlPrune& prune, TimePoint now) {
  const auto mesh = mesh_.find(prune.topicid());
  if (mesh == mesh_.end()) return;
  mesh->second.erase(peer);
  const std::chrono::milliseconds backoff =
      prune.has_backoff() ? std::chrono::seconds(std::min<std::uint64_t>(
                                prune.backoff(), static_cast<std::uint64_t>(kMaxPruneBackoff.count())))
                          : config_.prune_backoff;
  set_backoff(prune.topicid(), peer, now + backoff);
  // Peers offered for exchange are ignored: peer exchange is off.
}

void Router::handle_ihave(const PeerId& peer, PeerState& state, const proto::gossipsub::ControlIHave& ihave,
                          TimePoint now, std::vector<MessageId>& wanted) {
  (void)peer;
  if (state.asked >= config_.max_ihave_length || !mesh_.contains(ihave.topicid())) return;
  std::vector<MessageId> fresh;
  for (const auto& raw : ihave.messageids()) {
    const auto id = MessageId::from_bytes(bytes_of(raw));
    if (id && !seen_.contains(*id, now) && !asked_.contains(*id)) fresh.push_back(*id);
  }
  const std::size_t room = config_.max_ihave_length - state.asked;
  if (fresh.size() > room) {
    std::shuffle(fresh.begin(), fresh.end(), rng_);
    fresh.resize(room);
  }
  for (const MessageId& id : fresh) {
    if (asked_.insert(id).second) {
      wanted.push_back(id);
      ++state.asked;
    }
  }
}

void Router::handle_iwant(const PeerId& peer, const proto::gossipsub::ControlIWant& iwant, Output& out) {
  for (const auto& raw : iwant.messageids()) {
    const auto id = MessageId::from_bytes(bytes_of(raw));
    if (!id) continue;
    MessageCache::Entry* entry = mcache_.get(*id);
    if (!entry) continue;
    if (MessageCache::count_fetch(*entry, peer) > config_.gossip_retransmission) continue;
    out.transmits.push_back({peer, entry->frame});
  }
}

// ---- the caller's operations ---------------------------------------------------------------

boost::system::result<bool, std::string> Router::subscribe(std::string_view topic, TimePoint now, Output& out) {
  if (topic.empty()) return std::string("the topic is empty");
  if (topic.size() > kMaxTopicBytes) {
    return fmt::format("the topic is {} bytes long, at most {} are allowed", topic.size(), kMaxTopicBytes);
  }
  const std::string name(topic);
  if (mesh_.contains(name)) return false;
  RpcWriter announcement(config_.max_transmit_size);
  announcement.subscription(true, topic);
  std::vector<Frame> frames;
  announcement.finish(frames);
  for (const auto& [peer, state] : peers_) send_all(frames, peer, out);

  // The mesh starts from the fanout peers of the topic, if we published to it, then others.
  PeerSet mesh;
  auto eligible = [&](const PeerId& peer) {
    return !mesh.contains(peer) && !explicit_.contains(peer) && !in_backoff_with_slack(name, peer, now);
  };
  if (const auto fanout = fanout_.find(name); fanout != fanout_.end()) {
    for (const PeerId& peer : fanout->second.peers) {
      if (mesh.size() < config_.mesh_n && eligible(peer)) mesh.insert(peer);
    }
    fanout_.erase(fanout);
  }
  if (mesh.size() < config_.mesh_n) {
    for (const PeerId& peer : pick(name, config_.mesh_n - mesh.size(), eligible)) mesh.insert(peer);
  }
  for (const PeerId& peer : mesh) {
    RpcWriter graft(config_.max_transmit_size);
    graft.graft(topic);
    flush(peer, graft, out);
  }
  mesh_.emplace(name, std::move(mesh));
  return true;
}

bool Router::unsubscribe(std::string_view topic, TimePoint now, Output& out) {
  const auto it = mesh_.find(std::string(topic));
  if (it == mesh_.end()) return false;
  RpcWriter announcement(config_.max_transmit_size);
  announcement.subscription(false, topic);
  std::vector<Frame> frames;
  announcement.finish(frames);
  for (const auto& [peer, state] : peers_) send_all(frames, peer, out);
  for (const PeerId& peer : it->second) {
    RpcWriter prune(config_.max_transmit_size);
    prune_to(peer, topic, config_.unsubscribe_backoff, now, prune);
    flush(peer, prune, out);
  }
  mesh_.erase(it);
  return true;
}

std::vector<PeerId> Router::recipients(std::string_view topic, TimePoint now) {
  std::vector<PeerId> out;
  const PeerSet* subscribers = find_in(topic_peers_, topic);
  if (config_.flood_publish) {
    // Every peer of the topic, explicit ones among them.
    if (subscribers) out.assign(subscribers->begin(), subscribers->end());
    return out;
  }
  if (const auto* mesh = find_in(mesh_, topic)) {
    out.assign(mesh->begin(), mesh->end());
  } else {
    auto [fanout, added] = fanout_.try_emplace(std::string(topic));
    if (fanout->second.peers.empty()) {
      for (const PeerId& peer : pick(topic, config_.mesh_n, [&](const PeerId& p) { return !explicit_.contains(p); })) {
        fanout->second.peers.insert(peer);
      }
    }
    fanout->second.last_published = now;
    out.assign(fanout->second.peers.begin(), fanout->second.peers.end());
  }
  if (subscribers) {
    for (const PeerId& peer : explicit_) {
      if (subscribers->contains(peer) && std::find(out.begin(), out.end(), peer) == out.end()) out.push_back(peer);
    }
  }
  return out;
}

boost::system::result<MessageId, PublishError> Router::publish(std::string_view topic, platform::ByteView data,
                                                               TimePoint now, Output& out) {
  const auto seqno = seqno_bytes(next_seqno_++);
  const platform::Ed25519Signature no_signature_yet{};
  MessageFields fields;
  fields.from = local_peer_id().bytes();
  fields.data = data;
  fields.seqno = seqno;
  fields.topic = topic;
  fields.signature = no_signature_yet;  // for the size; signed once the message will go out
  const std::size_t size = message_rpc_size(fields);
  if (size > config_.max_transmit_size) return PublishError{PublishError::Kind::too_large, size};
  const MessageId id = MessageId::of(local_peer_id(), seqno);
  if (seen_.contains(id, now)) return PublishError{PublishError::Kind::duplicate};
  const std::vector<PeerId> peers = recipients(topic, now);
  if (peers.empty()) return PublishError{PublishError::Kind::insufficient_peers};
  const platform::Ed25519Signature signature = sign(identity_, fields, scratch_);
  fields.signature = signature;
  const Frame frame = message_frame(fields);
  seen_.insert(id, now);
  published_.insert(id, now);
  mcache_.put(id, std::string(topic), frame);
  for (const PeerId& peer : peers) out.transmits.push_back({peer, frame});
  return id;
}

void Router::add_explicit_peer(const PeerId& peer, Output& out) {
  if (peer == local_peer_id() || !explicit_.insert(peer).second) return;
  // Explicit peers live outside the mesh; no PRUNE tells them, they get every message anyway.
  for (auto& [topic, mesh] : mesh_) mesh.erase(peer);
  for (auto& [topic, fanout] : fanout_) fanout.peers.erase(peer);
  if (!peers_.contains(peer)) out.dials.push_back(peer);
}

// ---- the heartbeat -------------------------------------------------------------------------

void Router::heartbeat(TimePoint now, Output& out) {
  ++ticks_;
  for (auto& [peer, state] : peers_) {
    state.ihaves = 0;
    state.asked = 0;
  }
  asked_.clear();
  const auto slack = config_.heartbeat_interval * config_.backoff_slack;
  for (auto topic = backoffs_.begin(); topic != backoffs_.end();) {
    std::erase_if(topic->second, [&](const auto& entry) { return entry.second + slack <= now; });
    topic = topic->second.empty() ? backoffs_.erase(topic) : std::next(topic);
  }

  std::unordered_map<PeerId, RpcWriter> control;
  auto writer_for = [&](const PeerId& peer) -> RpcWriter& {
    return control.try_emplace(peer, config_.max_transmit_size).first->second;
  };
  auto outbound = [&](const PeerId& peer) {
    const auto it = peers_.find(peer);
    return it != peers_.end() && it->second.outbound;
  };

  // Meshes between D_lo and D_hi, with D_out outbound peers where there are that many.
  for (auto& entry : mesh_) {
    // Named, not bound: lambdas below capture them.
    const std::string& topic = entry.first;
    PeerSet& mesh = entry.second;
    auto eligible = [&](const PeerId& peer) {
      return !mesh.contains(peer) && !explicit_.contains(peer) && !in_backoff_with_slack(topic, peer, now);
    };
    if (mesh.size() < config_.mesh_n_low) {
      for (const PeerId& peer : pick(topic, config_.mesh_n - mesh.size(), eligible)) {
        mesh.insert(peer);
        writer_for(peer).graft(topic);
      }
    }
    if (mesh.size() > config_.mesh_n_high) {
      std::vector<PeerId> members(mesh.begin(), mesh.end());
      std::shuffle(members.begin(), members.end(), rng_);
      std::size_t outbound_left = static_cast<std::size_t>(std::count_if(members.begin(), members.end(), outbound));
      std::size_t excess = mesh.size() - config_.mesh_n;
      for (const PeerId& peer : members) {
        if (excess == 0) break;
        if (outbound(peer)) {
          if (outbound_left <= config_.mesh_outbound_min) continue;
          --outbound_left;
        }
        mesh.erase(peer);
        prune_to(peer, topic, config_.prune_backoff, now, writer_for(peer));
        --excess;
      }
    }
    if (mesh.size() >= config_.mesh_n_low) {
      const auto have = static_cast<std::size_t>(std::count_if(mesh.begin(), mesh.end(), outbound));
      if (have < config_.mesh_outbound_min) {
        auto outbound_eligible = [&](const PeerId& peer) { return eligible(peer) && outbound(peer); };
        for (const PeerId& peer : pick(topic, config_.mesh_outbound_min - have, outbound_eligible)) {
          mesh.insert(peer);
          writer_for(peer).graft(topic);
        }
      }
    }
  }

  // Fanout: dropped after fanout_ttl without a publication, otherwise kept at D peers.
  for (auto fanout = fanout_.begin(); fanout != fanout_.end();) {
    if (fanout->second.last_published + config_.fanout_ttl <= now) {
      fanout = fanout_.erase(fanout);
      continue;
    }
    PeerSet& peers = fanout->second.peers;
    const PeerSet* subscribers = find_in(topic_peers_, fanout->first);
    std::erase_if(peers, [&](const PeerId& peer) { return !subscribers || !subscribers->contains(peer); });
    if (peers.size() < config_.mesh_n) {
      auto eligible = [&](const PeerId& peer) { return !peers.contains(peer) && !explicit_.contains(peer); };
      for (const PeerId& peer : pick(fanout->first, config_.mesh_n - peers.size(), eligible)) peers.insert(peer);
    }
    ++fanout;
  }

  // Gossip: the recent ids of each topic of ours to some peers outside its mesh or fanout.
  auto gossip = [&](const std::string& topic, const PeerSet& inside) {
    std::vector<MessageId> ids;
    mcache_.gossip_ids(topic, ids);
    if (ids.empty()) return;
    if (ids.size() > config_.max_ihave_length) {
      std::shuffle(ids.begin(), ids.end(), rng_);
      ids.resize(config_.max_ihave_length);
    }
    auto outside = [&](const PeerId& peer) { return !inside.contains(peer) && !explicit_.contains(peer); };
    std::size_t candidates = 0;
    if (const auto* subscribers = find_in(topic_peers_, topic)) {
      candidates = static_cast<std::size_t>(std::count_if(subscribers->begin(), subscribers->end(), outside));
    }
    const auto share = static_cast<std::size_t>(config_.gossip_factor * static_cast<double>(candidates));
    const std::vector<PeerId> targets = pick(topic, std::max(config_.gossip_lazy, share), outside);
    if (targets.empty()) return;
    RpcWriter writer(config_.max_transmit_size);
    writer.ihave(topic, ids);
    std::vector<Frame> frames;
    writer.finish(frames);
    for (const PeerId& peer : targets) send_all(frames, peer, out);
  };
  for (const auto& [topic, mesh] : mesh_) gossip(topic, mesh);
  for (const auto& [topic, fanout] : fanout_) gossip(topic, fanout.peers);

  if (ticks_ % config_.check_explicit_peers_ticks == 0) {
    for (const PeerId& peer : explicit_) {
      if (!peers_.contains(peer)) out.dials.push_back(peer);
    }
  }
  for (auto& [peer, writer] : control) flush(peer, writer, out);
  mcache_.shift();
  seen_.expire(now);
  published_.expire(now);
}

// ---- helpers -------------------------------------------------------------------------------

template <class Keep>
std::vector<PeerId> Router::pick(std::string_view topic, std::size_t count, Keep keep) {
  std::vector<PeerId> candidates;
  if (count == 0) return candidates;
  if (const auto* subscribers = find_in(topic_peers_, topic)) {
    for (const PeerId& peer : *subscribers) {
      if (keep(peer)) candidates.push_back(peer);
    }
  }
  if (candidates.size() > count) {
    // The first `count` of a partial shuffle: a uniform choice whatever the order was.
    for (std::size_t i = 0; i < count; ++i) {
      std::uniform_int_distribution<std::size_t> at(i, candidates.size() - 1);
      std::swap(candidates[i], candidates[at(rng_)]);
    }
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end());
  }
  return candidates;
}

void Router::prune_to(const PeerId& peer, std::string_view topic, std::chrono::milliseconds backoff,
                      TimePoint now, RpcWriter& writer) {
  set_backoff(topic, peer, now + backoff);
  writer.prune(topic, whole_seconds(backoff));
}

void Router::set_backoff(std::string_view topic, const PeerId& peer, TimePoint until) {
  auto& expiry = backoffs_[std::string(topic)][peer];
  expiry = std::max(expiry, until);
}

bool Router::in_backoff(std::string_view topic, const PeerId& peer, TimePoint now) const {
  const auto* peers = find_in(backoffs_, topic);
  if (!peers) return false;
  const auto it = peers->find(peer);
  return it != peers->end() && it->second > now;
}

bool Router::in_backoff_with_slack(std::string_view topic, const PeerId& peer, TimePoint now) const {
  const auto* peers = find_in(backoffs_, topic);
  if (!peers) return false;
  const auto it = peers->find(peer);
  return it != peers->end() && it->second + config_.heartbeat_interval * config_.backoff_slack > now;
}

void Router::send_all(const std::vector<Frame>& frames, const PeerId& peer, Output& out) const {
  for (const Frame& frame : frames) out.transmits.push_back({peer, frame});
}

void Router::flush(const PeerId& peer, RpcWriter& writer, Output& out) const {
  if (writer.empty()) return;
  std::vector<Frame> frames;
  writer.finish(frames);
  send_all(frames, peer, out);
}

// ---- queries -------------------------------------------------------------------------------

bool Router::is_subscribed(std::string_view topic) const { return find_in(mesh_, topic) != nullptr; }

std::vector<std::string> Router::topics() const {
  std::vector<std::string> out;
  for (const auto& [topic, mesh] : mesh_) out.push_back(topic);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<PeerId> Router::mesh_peers(std::string_view topic) const {
  const auto* mesh = find_in(mesh_, topic);
  return mesh ? std::vector<PeerId>(mesh->begin(), mesh->end()) : std::vector<PeerId>{};
}

std::vector<PeerId> Router::fanout_peers(std::string_view topic) const {
  const auto* fanout = find_in(fanout_, topic);
  return fanout ? std::vector<PeerId>(fanout->peers.begin(), fanout->peers.end()) : std::vector<PeerId>{};
}

std::vector<PeerId> Router::subscribed_peers(std::string_view topic) const {
  const auto* peers = find_in(topic_peers_, topic);
  return peers ? std::vector<PeerId>(peers->begin(), peers->end()) : std::vector<PeerId>{};
}

std::vector<PeerId> Router::explicit_peers() const { return {explicit_.begin(), explicit_.end()}; }

}  // namespace networking::libp2p::gossipsub
