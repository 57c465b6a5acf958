/*
 * Holds the DHT's decisions without any I/O: the routing table, the record store, the bootstrap
 * schedule and the running queries keyed by QueryId. Each entry point takes the current time and
 * fills a CoreOutput with events, outbound requests and learnt addresses; the caller sends the
 * requests and feeds each reply or failure back through on_reply, and calls tick when next_wake
 * comes. drive pulls peers to contact from a query's ClosestPeersQuery until it waits or finishes;
 * lookup_done then reports the result or, for puts and replication, switches the query to a
 * putting phase that sends PUT_VALUE to the closest peers. A bootstrap chains a lookup for our own
 * id and then one per bucket target on the same query.
 */
#include "networking/libp2p/kad/kademlia_core.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/text_codec.hpp"
#include "platform/uuid.hpp"

namespace networking::libp2p::kad {

namespace {

inline constexpr std::string_view kLogTarget = "networking::libp2p::kad";
// Random ids tried for one bucket of a bootstrap before the bucket is left out.
constexpr int kBucketTargetTries = 1000;

std::string key_prefix_hex(std::span<const std::uint8_t> bytes) {
  // At most the first 32 bytes, to keep log lines short.
  return platform::hex_encode(bytes.first(std::min<std::size_t>(bytes.size(), 32)));
}

}  // namespace

std::string debug_string(const KademliaEvent& event) {
  struct Visitor {
    std::string operator()(const GetRecordResult& e) const {
      // The names are indexed by the outcome's enum value, so their order must match the enum's.
      static constexpr std::string_view names[] = {"Found", "NotFound", "Timeout"};
      return fmt::format("GetRecord {{ id: {}, key: {}, result: {} }}", e.id, key_prefix_hex(e.key),
                         names[static_cast<int>(e.outcome)]);
    }
    std::string operator()(const PutRecordResult& e) const {
      static constexpr std::string_view names[] = {"Ok", "Failed", "Timeout"};
      return fmt::format("PutRecord {{ id: {}, key: {}, result: {}, stored: {} }}", e.id, key_prefix_hex(e.key),
                         names[static_cast<int>(e.outcome)], e.stored);
    }
    std::string operator()(const GetClosestPeersResult& e) const {
      return fmt::format("GetClosestPeers {{ id: {}, peers: {}, timed_out: {} }}", e.id, e.peers.size(), e.timed_out);
    }
    std::string operator()(const RoutingUpdated& e) const {
      return fmt::format("RoutingUpdated {{ peer: {}, is_new_peer: {}, bucket: {} }}", e.peer, e.is_new_peer, e.bucket);
    }
    std::string operator()(const BootstrapResult& e) const {
      return fmt::format("Bootstrap {{ id: {}, peer: {}, remaining: {} }}", e.id, e.target, e.remaining);
    }
  };
  return std::visit(Visitor{}, event);
}

void KademliaCore::os_random(std::span<std::uint8_t> out) { platform::fill_os_random(out); }

// Replication and publication first fire one interval after construction.
KademliaCore::KademliaCore(KademliaConfig config, PeerId local, TimePoint now, IdSource ids, RandomFill random)
    : config_(std::move(config)),
      local_(std::move(local)),
      ids_(std::move(ids)),
      random_(std::move(random)),
      table_(local_, config_.routing),
      store_(local_, config_.store),
      schedule_(config_.bootstrap_interval, config_.bootstrap_throttle),
      replicate_at_(now + config_.replication_interval),
      publish_at_(now + config_.publication_interval) {
  // Arms the periodic bootstrap, so the first one is due one interval from now, or sooner once the
  // throttle is armed.
  schedule_.start(now);
}

void KademliaCore::on_peer(const PeerId& peer, const PeerContact& contact, TimePoint now, CoreOutput& out) {
  if (peer == local_) return;
  if (contact.addresses.empty() && !table_.find(peer)) return;  // we could not dial it again
  // Only a fresh insertion emits RoutingUpdated and arms the bootstrap throttle; updates to known
  // peers are silent.
  const UpdateResult result = table_.update(peer, contact.addresses, contact.connected, now);
  if (result.outcome == UpdateOutcome::inserted) {
    const RoutingEntry* entry = table_.find(peer);
    out.events.emplace_back(RoutingUpdated{peer, true, entry ? entry->addresses : std::vector<Multiaddr>{},
                                           result.bucket, std::nullopt});
    schedule_.on_new_peer(now);
  }
  out.wake = next_wake();
}

void KademliaCore::remove_peer(const PeerId& peer) { table_.remove(peer); }

void KademliaCore::set_connected(const PeerId& peer, bool connected) { table_.set_connected(peer, connected); }

std::vector<PeerId> KademliaCore::seeds_for(const Key& target) const {
  std::vector<PeerId> seeds;
  // Up to num_results of the closest peers in the table; an empty table gives a lookup with no
  // seeds.
  for (const RoutingEntry* entry : table_.closest(target, config_.query.num_results)) seeds.push_back(entry->peer);
  return seeds;
}

Message KademliaCore::request_for(const Query& query) {
  Message message;
  message.key = query.target;
  // Put and replicate lookups send FIND_NODE until lookup_done switches them to putting.
  if (query.putting) {
    message.type = MessageType::put_value;
    message.record = MessageRecord{query.target, query.value, {}};
  } else {
    message.type = query.kind == Query::Kind::get_record ? MessageType::get_value : MessageType::find_node;
  }
  return message;
}

// Picks one random id in each bucket farther than the closest non-empty one.
std::vector<PeerId> KademliaCore::bucket_targets() {
  std::vector<PeerId> targets;
  const auto closest = table_.closest_nonempty_bucket();
  // With an empty table there are no targets, and the bootstrap ends after the lookup for our own
  // id.
  if (!closest) return targets;
  // The first two bytes stay fixed and the remaining 32 are refilled with random bytes on each
  // try.
  std::array<std::uint8_t, 34> bytes{0x12, 0x20};
  for (std::size_t bucket = *closest + 1; bucket < kNumBuckets; ++bucket) {
    // A bucket with no hit within kBucketTargetTries tries gets no target.
    for (int attempt = 0; attempt < kBucketTargetTries; ++attempt) {
      random_(std::span(bytes).subspan(2));
      std::string error;
      const auto id = PeerId::from_bytes(bytes, error);
      // An id that fails to parse, or lands in another bucket, counts as a failed try.
      if (id && bucket_index(distance(table_.local_key(), key_of(*id))) == bucket) {
        targets.push_back(*id);
        break;
      }
    }
  }
  return targets;
}

void KademliaCore::start_bootstrap_lookup(Query& query, const PeerId& target, TimePoint now) {
  query.bootstrap_target = target;
  query.target.assign(target.bytes().begin(), target.bytes().end());
  const Key key = key_of(target);
  const auto seeds = seeds_for(key);
  // The previous lookup is replaced, so the same query id carries every lookup of one bootstrap.
  query.iter = ClosestPeersQuery(key, seeds, config_.query, now);
}

void KademliaCore::lookup_done(QueryId id, TimePoint now, CoreOutput& out) {
  const auto it = queries_.find(id);
  if (it == queries_.end()) return;
  Query& query = it->second;
  const bool timed_out = query.iter.timed_out();
  switch (query.kind) {
    case Query::Kind::closest:
      // A closest-peers query is done when its lookup ends, timed out or not.
      out.events.emplace_back(GetClosestPeersResult{id, query.target, query.iter.closest(), timed_out});
      queries_.erase(it);
      return;
    case Query::Kind::get_record:
      // A found record ends the query in on_reply, so a lookup that reaches here found none.
      out.events.emplace_back(GetRecordResult{
          id, query.target, timed_out ? GetRecordResult::Outcome::timeout : GetRecordResult::Outcome::not_found, {},
          std::nullopt});
      queries_.erase(it);
      return;
    case Query::Kind::put_record:
    case Query::Kind::replicate: {
      const bool emits = query.kind == Query::Kind::put_record;
      const auto peers = query.iter.closest();
      // A lookup that timed out or found no peers sends no records.
      if (timed_out || peers.empty()) {
        if (emits) {
          out.events.emplace_back(PutRecordResult{
              id, query.target, timed_out ? PutRecordResult::Outcome::timeout : PutRecordResult::Outcome::failed, 0});
        }
        queries_.erase(it);
        return;
      }
      query.putting = true;
      // The query stays registered and now waits for one answer from each of these peers.
      query.put_waiting = peers;
      const Message request = request_for(query);
      for (const PeerId& peer : peers) out.requests.push_back({id, peer, request});
      return;
    }
    case Query::Kind::bootstrap: {
      // Targets are planned once, after the lookup for our own id, so they reflect the table it
      // filled.
      if (!query.buckets_planned) {
        query.buckets_planned = true;
        query.bootstrap_targets = bucket_targets();
      }
      // One event per finished lookup: with three targets planned, the events carry remaining 3,
      // 2, 1 and 0, the first for our own id and the last ending the query.
      out.events.emplace_back(BootstrapResult{id, *query.bootstrap_target, query.bootstrap_targets.size(), timed_out});
      if (query.bootstrap_targets.empty()) {
        queries_.erase(it);
        // Lets the schedule run again, with the next periodic bootstrap one interval from now.
        schedule_.finished(now);
        return;
      }
      const PeerId next = query.bootstrap_targets.back();
      query.bootstrap_targets.pop_back();
      start_bootstrap_lookup(query, next, now);
      // Starts the next lookup's requests in this same output.
      drive(id, now, out);
      return;
    }
  }
}

void KademliaCore::drive(QueryId id, TimePoint now, CoreOutput& out) {
  for (;;) {
    const auto it = queries_.find(id);
    if (it == queries_.end()) return;
    Query& query = it->second;
    if (query.putting) {
      // A putting query ends only when every peer answers, in on_reply, or at the lookup's
      // deadline here; any confirmed copy makes the timed-out put count as ok.
      if (now >= query.iter.deadline()) {
        if (query.kind == Query::Kind::put_record) {
          out.events.emplace_back(PutRecordResult{
              id, query.target, query.put_ok > 0 ? PutRecordResult::Outcome::ok : PutRecordResult::Outcome::timeout,
              query.put_ok});
        }
        queries_.erase(it);
      }
      return;
    }
    const auto next = query.iter.next(now);
    if (next.step == ClosestPeersQuery::Step::contact) {
      out.requests.push_back({id, *next.peer, request_for(query)});
      // Keeps asking for peers until the lookup waits for answers or finishes.
      continue;
    }
    // lookup_done may start another lookup on this query and drive it again, as bootstraps do.
    if (next.step == ClosestPeersQuery::Step::finished) lookup_done(id, now, out);
    return;
  }
}

void KademliaCore::on_reply(QueryId id, const PeerId& peer, std::optional<Message> reply,
                            const PeerContact& contact, TimePoint now, CoreOutput& out) {
  // Any reply, whatever its content, lets the peer enter or refresh the table.
  if (reply) on_peer(peer, contact, now, out);
  const auto it = queries_.find(id);
  // Replies for ended queries are dropped.
  if (it == queries_.end()) {
    out.wake = next_wake();
    return;
  }
  Query& query = it->second;
  if (query.putting) {
    const auto waiting = std::find(query.put_waiting.begin(), query.put_waiting.end(), peer);
    // An answer from a peer not awaited in the putting phase, such as a late lookup reply, is
    // ignored.
    if (waiting == query.put_waiting.end()) {
      out.wake = next_wake();
      return;
    }
    query.put_waiting.erase(waiting);
    // A copy counts only when the peer echoes the same key and value.
    if (reply && reply->record && reply->record->key == query.target && reply->record->value == query.value) {
      ++query.put_ok;
    }
    // With three peers, one echoing, one failing and one mismatching, the put ends ok with stored
    // 1.
    if (query.put_waiting.empty()) {
      if (query.kind == Query::Kind::put_record) {
        out.events.emplace_back(PutRecordResult{
            id, query.target, query.put_ok > 0 ? PutRecordResult::Outcome::ok : PutRecordResult::Outcome::failed,
            query.put_ok});
      }
      queries_.erase(it);
    }
  } else if (!reply) {
    query.iter.on_failure(peer);
    drive(id, now, out);
  } else if (query.kind == Query::Kind::get_record && reply->record && reply->record->key == query.target) {
    out.events.emplace_back(GetRecordResult{id, query.target, GetRecordResult::Outcome::found, reply->record->value, peer});
    queries_.erase(it);
  } else {
    std::vector<PeerId> closer;
    closer.reserve(reply->closer_peers.size());
    for (const MessagePeer& p : reply->closer_peers) {
      // Our own id never enters a lookup.
      if (p.id == local_) continue;
      // Newest first in the store: add the first address last.
      for (auto a = p.addresses.rbegin(); a != p.addresses.rend(); ++a) out.addresses.emplace_back(p.id, *a);
      closer.push_back(p.id);
    }
    query.iter.on_success(peer, closer);
    drive(id, now, out);
  }
  out.wake = next_wake();
}

void KademliaCore::start_query(Query::Kind kind, std::vector<std::uint8_t> target, std::vector<std::uint8_t> value,
                               QueryId id, TimePoint now, CoreOutput& out) {
  // The query is registered before drive so its first requests land in this output.
  const Key key = key_of_bytes(target);
  const auto seeds = seeds_for(key);
  Query query{kind, std::move(target), ClosestPeersQuery(key, seeds, config_.query, now),
              std::move(value), false, {}, 0, {}, false, std::nullopt};
  queries_.emplace(id, std::move(query));
  drive(id, now, out);
}

void KademliaCore::get_record(QueryId id, RecordKey key, TimePoint now, CoreOutput& out) {
  // A local hit answers without any network lookup, and no query is registered.
  if (const Record* record = store_.get(key, now)) {
    out.events.emplace_back(GetRecordResult{id, key, GetRecordResult::Outcome::found, record->value, std::nullopt});
  } else {
    start_query(Query::Kind::get_record, std::move(key), {}, id, now, out);
  }
  out.wake = next_wake();
}

void KademliaCore::put_record(QueryId id, RecordKey key, std::vector<std::uint8_t> value, TimePoint now,
                              CoreOutput& out) {
  // The record is stored here first with us as publisher; if the store refuses it, the put fails
  // at once and nothing is sent.
  if (const auto error = store_.put({key, value, local_, now + config_.server.record_ttl}, now)) {
    LOG_DEBUG("kad: record not stored here: {}", to_string(*error));
    out.events.emplace_back(PutRecordResult{id, key, PutRecordResult::Outcome::failed, 0});
  } else {
    start_query(Query::Kind::put_record, std::move(key), std::move(value), id, now, out);
  }
  out.wake = next_wake();
}

void KademliaCore::get_closest_peers(QueryId id, std::vector<std::uint8_t> key, TimePoint now, CoreOutput& out) {
  start_query(Query::Kind::closest, std::move(key), {}, id, now, out);
  out.wake = next_wake();
}

void KademliaCore::bootstrap(QueryId id, TimePoint now, CoreOutput& out) {
  start_bootstrap(id, now, out);
  out.wake = next_wake();
}

void KademliaCore::start_bootstrap(QueryId id, TimePoint now, CoreOutput& out) {
  // Marks the schedule as running so neither the period nor the throttle starts a second bootstrap
  // meanwhile.
  schedule_.started();
  // With an empty table there is no one to ask, so the bootstrap ends at once with no targets.
  if (table_.size() == 0) {
    out.events.emplace_back(BootstrapResult{id, local_, 0, false});
    schedule_.finished(now);
    return;
  }
  // The empty lookup here is replaced at once by the lookup for our own id.
  Query query{Query::Kind::bootstrap, {}, ClosestPeersQuery(Key{}, {}, config_.query, now),
              {}, false, {}, 0, {}, false, std::nullopt};
  auto& stored = queries_.emplace(id, std::move(query)).first->second;
  start_bootstrap_lookup(stored, local_, now);
  drive(id, now, out);
}

// Sends our stored records to the peers now closest to them.
void KademliaCore::replicate(bool own, TimePoint now, CoreOutput& out) {
  // Each record is a copy, so refreshing its expiry reaches the store only through put.
  for (Record record : store_.records(now)) {
    const bool ours = record.publisher && *record.publisher == local_;
    // own picks records we published, which are republished with a fresh TTL; otherwise only
    // records of other publishers are replicated.
    if (ours != own) continue;
    if (own) {
      record.expires = now + config_.server.record_ttl;
      store_.put(record, now);
    }
    // Each record gets its own replicate query with a fresh id, and these emit no events.
    start_query(Query::Kind::replicate, record.key, record.value, ids_(), now, out);
  }
}

ServerAction KademliaCore::answer(const PeerId& sender, const Message& request, TimePoint now) {
  // Answers only from the table and store; the running queries play no part.
  return handle_request({table_, store_, config_.server, now}, sender, request);
}

void KademliaCore::tick(TimePoint now, CoreOutput& out) {
  for (const PendingResolved& resolved : table_.apply_pending(now)) {
    // Only entries promoted into the table count as new peers.
    if (!resolved.promoted) continue;
    out.events.emplace_back(RoutingUpdated{resolved.peer, true, resolved.addresses, resolved.bucket, resolved.evicted});
    schedule_.on_new_peer(now);
  }
  store_.remove_expired(now);
  if (schedule_.take_due(now)) start_bootstrap(ids_(), now, out);
  if (now >= replicate_at_) {
    // The next time is counted from now, so a late tick does not trigger back-to-back rounds.
    replicate_at_ = now + config_.replication_interval;
    replicate(false, now, out);
  }
  if (now >= publish_at_) {
    publish_at_ = now + config_.publication_interval;
    replicate(true, now, out);
  }
  // Ids are collected first, since drive may erase queries from the map.
  std::vector<QueryId> due;
  for (const auto& [id, query] : queries_) {
    if (query.iter.deadline() <= now) due.push_back(id);
  }
  for (const QueryId id : due) drive(id, now, out);
  out.wake = next_wake();
}

TimePoint KademliaCore::next_wake() const {
  // The earliest of all timed work; the replication and publication times are always set, so this
  // is never max.
  TimePoint due = std::min({schedule_.next(), replicate_at_, publish_at_});
  if (const auto pending = table_.next_pending_deadline()) due = std::min(due, *pending);
  for (const auto& [id, query] : queries_) due = std::min(due, query.iter.deadline());
  return due;
}

}  // namespace networking::libp2p::kad
