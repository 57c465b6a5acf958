#include "networking/libp2p/kad/kademlia.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "networking/libp2p/frame_reader.hpp"
#include "networking/libp2p/kad/bootstrap.hpp"
#include "networking/libp2p/kad/message.hpp"
#include "networking/libp2p/stream_deadline.hpp"
#include "networking/libp2p/swarm.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text_codec.hpp"
#include "platform/uuid.hpp"

namespace networking::libp2p::kad {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

inline constexpr std::string_view kLogTarget = "networking::libp2p::kad";
// Random ids tried for one bucket of a bootstrap before the bucket is left out.
constexpr int kBucketTargetTries = 1000;

std::string hex_of(std::span<const std::uint8_t> bytes) {
  return platform::hex_encode(bytes.first(std::min<std::size_t>(bytes.size(), 32)));
}

}  // namespace

std::string debug_string(const KademliaEvent& event) {
  struct Visitor {
    std::string operator()(const GetRecordResult& e) const {
      static constexpr std::string_view names[] = {"Found", "NotFound", "Timeout"};
      return fmt::format("GetRecord {{ id: {}, key: {}, result: {} }}", e.id, hex_of(e.key),
                         names[static_cast<int>(e.outcome)]);
    }
    std::string operator()(const PutRecordResult& e) const {
      static constexpr std::string_view names[] = {"Ok", "Failed", "Timeout"};
      return fmt::format("PutRecord {{ id: {}, key: {}, result: {}, stored: {} }}", e.id, hex_of(e.key),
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

struct Query {
  enum class Kind { closest, get_record, put_record, replicate, bootstrap };
  Kind kind;
  std::vector<std::uint8_t> target;  // the record key, or the peer id bytes looked up
  ClosestPeersQuery iter;
  // put_record, replicate: the value, then the PUT_VALUE round.
  std::vector<std::uint8_t> value;
  bool putting = false;
  std::size_t put_outstanding = 0;
  std::size_t put_ok = 0;
  // bootstrap: the lookups still to come after this one.
  std::vector<PeerId> bootstrap_targets;
  bool buckets_planned = false;
  std::optional<PeerId> bootstrap_target;
};

struct Kademlia::State {
  KademliaConfig config;
  EventHandler on_event;
  std::weak_ptr<Swarm> swarm;
  asio::any_io_executor executor;  // the swarm strand
  std::optional<PeerId> local;
  std::optional<RoutingTable> table;
  std::optional<MemoryStore> store;
  BootstrapSchedule schedule{std::chrono::minutes(5), std::chrono::milliseconds(500)};
  std::unique_ptr<asio::steady_timer> timer;
  TimePoint armed_for = TimePoint::max();
  TimePoint replicate_at = TimePoint::max();
  TimePoint publish_at = TimePoint::max();
  bool started = false;
  bool stopped = false;
  std::atomic<QueryId> next_id{1};
  std::unordered_map<QueryId, Query> queries;
  std::unordered_map<ConnectionId, std::size_t> inbound;

  void emit(const KademliaEvent& event) {
    LOG_DEBUG("{}", debug_string(event));
    if (!stopped && on_event) on_event(event);
  }
};

namespace {

using State = Kademlia::State;

TimePoint now() { return Clock::now(); }

void drive(const std::shared_ptr<State>& state, QueryId id);
void arm(const std::shared_ptr<State>& state);

// Adds `peer` to the routing table with `extra` and the addresses the peer store holds.
void consider_peer(const std::shared_ptr<State>& state, const PeerId& peer,
                   std::span<const Multiaddr> extra) {
  const auto swarm = state->swarm.lock();
  if (!swarm || state->stopped || peer == *state->local) return;
  std::vector<Multiaddr> addresses(extra.begin(), extra.end());
  for (const auto& address : swarm->peer_store().addresses(peer)) addresses.push_back(address);
  if (addresses.empty() && !state->table->find(peer)) return;  // we could not dial it again
  const TimePoint t = now();
  const UpdateResult result = state->table->update(peer, addresses, swarm->is_connected(peer), t);
  if (result.outcome == UpdateOutcome::inserted) {
    const RoutingEntry* entry = state->table->find(peer);
    state->emit(RoutingUpdated{peer, true, entry ? entry->addresses : std::vector<Multiaddr>{}, result.bucket, std::nullopt});
    state->schedule.on_new_peer(t);
    arm(state);
  } else if (result.outcome == UpdateOutcome::pending) {
    arm(state);
  }
}

std::vector<PeerId> seeds_for(const State& state, const Key& target) {
  std::vector<PeerId> seeds;
  for (const RoutingEntry* entry : state.table->closest(target, state.config.query.num_results)) {
    seeds.push_back(entry->peer);
  }
  return seeds;
}

Message request_for(const Query& query) {
  Message message;
  message.key = query.target;
  if (query.putting) {
    message.type = MessageType::put_value;
    message.record = MessageRecord{query.target, query.value, {}};
  } else {
    message.type = query.kind == Query::Kind::get_record ? MessageType::get_value : MessageType::find_node;
  }
  return message;
}

// Writes `request` and reads the answer, within `limit`.
asio::awaitable<std::optional<Message>> exchange(const std::shared_ptr<State>& state, Stream& stream,
                                                 const Message& request, Clock::duration limit) {
  StreamDeadline deadline(state->executor, stream, limit);
  std::vector<std::uint8_t> bytes;
  append_frame(bytes, encode_message(request));
  error_code error;
  co_await stream.write_and_close(bytes, error);
  if (error) co_return std::nullopt;
  FrameReader reader(kMaxMessageBytes);
  const auto frame = co_await reader.next(stream, error);
  if (!frame) co_return std::nullopt;
  std::string why;
  std::optional<Message> reply = decode_message(*frame, why);
  if (reply && reply->type != request.type) reply.reset();
  co_return reply;
}

void on_reply(const std::shared_ptr<State>& state, QueryId id, const PeerId& peer,
              std::optional<Message> reply);

asio::awaitable<void> ask(std::shared_ptr<State> state, QueryId id, PeerId peer, Message request) {
  const auto started = now();
  Stream stream;
  {
    const auto swarm = state->swarm.lock();
    if (!swarm || state->stopped) co_return;
    error_code error;
    std::vector<std::string> protocols{state->config.protocol};
    stream = co_await swarm->open_stream(peer, std::move(protocols), error);
  }
  std::optional<Message> reply;
  const auto left = started + state->config.request_timeout - now();
  if (stream && left > Clock::duration::zero()) reply = co_await exchange(state, stream, request, left);
  if (state->stopped) co_return;
  on_reply(state, id, peer, std::move(reply));
}

void finish(const std::shared_ptr<State>& state, QueryId id) { state->queries.erase(id); }

// Picks one random id in each bucket farther than the closest non-empty one.
std::vector<PeerId> bucket_targets(const State& state) {
  std::vector<PeerId> targets;
  const auto closest = state.table->closest_nonempty_bucket();
  if (!closest) return targets;
  std::array<std::uint8_t, 34> bytes{0x12, 0x20};
  for (std::size_t bucket = *closest + 1; bucket < kNumBuckets; ++bucket) {
    for (int attempt = 0; attempt < kBucketTargetTries; ++attempt) {
      platform::fill_os_random(std::span(bytes).subspan(2));
      std::string error;
      const auto id = PeerId::from_bytes(bytes, error);
      if (id && bucket_index(distance(state.table->local_key(), key_of(*id))) == bucket) {
        targets.push_back(*id);
        break;
      }
    }
  }
  return targets;
}

void start_bootstrap_lookup(const std::shared_ptr<State>& state, QueryId id, Query& query,
                            const PeerId& target) {
  query.bootstrap_target = target;
  query.target.assign(target.bytes().begin(), target.bytes().end());
  const Key key = key_of(target);
  const auto seeds = seeds_for(*state, key);
  query.iter = ClosestPeersQuery(key, seeds, state->config.query, now());
  (void)id;
}

void lookup_done(const std::shared_ptr<State>& state, QueryId id) {
  const auto it = state->queries.find(id);
  if (it == state->queries.end()) return;
  Query& query = it->second;
  const bool timed_out = query.iter.timed_out();
  switch (query.kind) {
    case Query::Kind::closest:
      state->emit(GetClosestPeersResult{id, query.target, query.iter.closest(), timed_out});
      finish(state, id);
      return;
    case Query::Kind::get_record:
      state->emit(GetRecordResult{id, query.target,
                                  timed_out ? GetRecordResult::Outcome::timeout : GetRecordResult::Outcome::not_found,
                                  {}, std::nullopt});
      finish(state, id);
      return;
    case Query::Kind::put_record:
    case Query::Kind::replicate: {
      const bool emits = query.kind == Query::Kind::put_record;
      const auto peers = query.iter.closest();
      if (timed_out || peers.empty()) {
        if (emits) {
          state->emit(PutRecordResult{id, query.target,
                                      timed_out ? PutRecordResult::Outcome::timeout : PutRecordResult::Outcome::failed, 0});
        }
        finish(state, id);
        return;
      }
      query.putting = true;
      query.put_outstanding = peers.size();
      const Message request = request_for(query);
      for (const PeerId& peer : peers) platform::spawn(state->executor, ask(state, id, peer, request));
      return;
    }
    case Query::Kind::bootstrap: {
      if (!query.buckets_planned) {
        query.buckets_planned = true;
        query.bootstrap_targets = bucket_targets(*state);
      }
      state->emit(BootstrapResult{id, *query.bootstrap_target, query.bootstrap_targets.size(), timed_out});
      if (query.bootstrap_targets.empty()) {
        finish(state, id);
        state->schedule.finished(now());
        arm(state);
        return;
      }
      const PeerId next = query.bootstrap_targets.back();
      query.bootstrap_targets.pop_back();
      start_bootstrap_lookup(state, id, query, next);
      drive(state, id);
      return;
    }
  }
}

void drive(const std::shared_ptr<State>& state, QueryId id) {
  for (;;) {
    const auto it = state->queries.find(id);
    if (it == state->queries.end() || state->stopped) return;
    Query& query = it->second;
    if (query.putting) {
      if (now() >= query.iter.deadline()) {
        if (query.kind == Query::Kind::put_record) {
          state->emit(PutRecordResult{id, query.target,
                                      query.put_ok > 0 ? PutRecordResult::Outcome::ok : PutRecordResult::Outcome::timeout,
                                      query.put_ok});
        }
        finish(state, id);
      }
      return;
    }
    const auto next = query.iter.next(now());
    if (next.step == ClosestPeersQuery::Step::contact) {
      platform::spawn(state->executor, ask(state, id, *next.peer, request_for(query)));
      continue;
    }
    if (next.step == ClosestPeersQuery::Step::finished) lookup_done(state, id);
    return;
  }
}

void on_reply(const std::shared_ptr<State>& state, QueryId id, const PeerId& peer,
              std::optional<Message> reply) {
  if (reply) consider_peer(state, peer, {});
  const auto it = state->queries.find(id);
  if (it == state->queries.end()) return;
  Query& query = it->second;
  if (query.putting) {
    if (reply && reply->record && reply->record->key == query.target && reply->record->value == query.value) {
      ++query.put_ok;
    }
    if (--query.put_outstanding > 0) return;
    if (query.kind == Query::Kind::put_record) {
      state->emit(PutRecordResult{id, query.target,
                                  query.put_ok > 0 ? PutRecordResult::Outcome::ok : PutRecordResult::Outcome::failed,
                                  query.put_ok});
    }
    finish(state, id);
    return;
  }
  if (!reply) {
    query.iter.on_failure(peer);
    drive(state, id);
    return;
  }
  if (query.kind == Query::Kind::get_record && reply->record && reply->record->key == query.target) {
    state->emit(GetRecordResult{id, query.target, GetRecordResult::Outcome::found, reply->record->value, peer});
    finish(state, id);
    return;
  }
  std::vector<PeerId> closer;
  closer.reserve(reply->closer_peers.size());
  if (const auto swarm = state->swarm.lock()) {
    for (const MessagePeer& p : reply->closer_peers) {
      if (p.id == *state->local) continue;
      // Newest first in the store: add the first address last.
      for (auto a = p.addresses.rbegin(); a != p.addresses.rend(); ++a) swarm->peer_store().add_address(p.id, *a);
      closer.push_back(p.id);
    }
  }
  query.iter.on_success(peer, closer);
  drive(state, id);
}

QueryId start_query(const std::shared_ptr<State>& state, Query::Kind kind, std::vector<std::uint8_t> target,
                    std::vector<std::uint8_t> value, QueryId id) {
  const Key key = key_of_bytes(target);
  const auto seeds = seeds_for(*state, key);
  Query query{kind, std::move(target), ClosestPeersQuery(key, seeds, state->config.query, now()),
              std::move(value), false, 0, 0, {}, false, std::nullopt};
  state->queries.emplace(id, std::move(query));
  drive(state, id);
  arm(state);
  return id;
}

void start_bootstrap(const std::shared_ptr<State>& state, QueryId id) {
  state->schedule.started();
  if (state->table->size() == 0) {
    state->emit(BootstrapResult{id, *state->local, 0, false});
    state->schedule.finished(now());
    arm(state);
    return;
  }
  Query query{Query::Kind::bootstrap, {}, ClosestPeersQuery(Key{}, {}, state->config.query, now()),
              {}, false, 0, 0, {}, false, std::nullopt};
  auto& stored = state->queries.emplace(id, std::move(query)).first->second;
  start_bootstrap_lookup(state, id, stored, *state->local);
  drive(state, id);
  arm(state);
}

// Sends our stored records to the peers now closest to them.
void replicate(const std::shared_ptr<State>& state, bool own) {
  const TimePoint t = now();
  for (Record record : state->store->records(t)) {
    const bool ours = record.publisher && *record.publisher == *state->local;
    if (ours != own) continue;
    if (own) {
      record.expires = t + state->config.server.record_ttl;
      state->store->put(record, t);
    }
    start_query(state, Query::Kind::replicate, record.key, record.value, state->next_id.fetch_add(1));
  }
}

void on_tick(const std::shared_ptr<State>& state) {
  if (state->stopped) return;
  const TimePoint t = now();
  for (const PendingResolved& resolved : state->table->apply_pending(t)) {
    if (!resolved.promoted) continue;
    state->emit(RoutingUpdated{resolved.peer, true, resolved.addresses, resolved.bucket, resolved.evicted});
    state->schedule.on_new_peer(t);
  }
  state->store->remove_expired(t);
  if (state->schedule.take_due(t)) start_bootstrap(state, state->next_id.fetch_add(1));
  if (t >= state->replicate_at) {
    state->replicate_at = t + state->config.replication_interval;
    replicate(state, false);
  }
  if (t >= state->publish_at) {
    state->publish_at = t + state->config.publication_interval;
    replicate(state, true);
  }
  std::vector<QueryId> due;
  for (const auto& [id, query] : state->queries) {
    if (query.iter.deadline() <= t) due.push_back(id);
  }
  for (const QueryId id : due) drive(state, id);
  arm(state);
}

// Sets the timer for the earliest thing due.
void arm(const std::shared_ptr<State>& state) {
  if (state->stopped || !state->timer) return;
  TimePoint due = std::min({state->schedule.next(), state->replicate_at, state->publish_at});
  if (const auto pending = state->table->next_pending_deadline()) due = std::min(due, *pending);
  for (const auto& [id, query] : state->queries) due = std::min(due, query.iter.deadline());
  if (due == state->armed_for) return;
  state->armed_for = due;
  state->timer->expires_at(due);
  state->timer->async_wait([weak = std::weak_ptr<State>(state)](const error_code& error) {
    const auto state = weak.lock();
    if (error || !state) return;
    state->armed_for = TimePoint::max();
    on_tick(state);
  });
}

asio::awaitable<void> serve(std::shared_ptr<State> state, Stream stream, bool dialer, Multiaddr remote) {
  const PeerId peer = stream.peer();
  const ConnectionId connection = stream.connection_id();
  FrameReader reader(kMaxMessageBytes);
  bool known = false;
  for (;;) {
    StreamDeadline deadline(state->executor, stream, state->config.request_timeout);
    error_code error;
    const auto frame = co_await reader.next(stream, error);
    if (state->stopped) break;
    if (!frame) {
      if (error) {
        LOG_DEBUG("kad: inbound stream of {} failed: {}", peer, error.message());
        stream.reset();
      } else {
        stream.close();
      }
      break;
    }
    std::string why;
    const std::optional<Message> request = decode_message(*frame, why);
    if (!request) {
      LOG_DEBUG("kad: resetting the stream of {}: {}", peer, why);
      stream.reset();
      break;
    }
    if (!known) {
      known = true;
      std::vector<Multiaddr> addresses;
      if (dialer) addresses.push_back(remote.without_peer_id());
      consider_peer(state, peer, addresses);
    }
    const ServerAction action =
        handle_request({*state->table, *state->store, state->config.server, now()}, peer, *request);
    if (action.kind == ServerAction::Kind::reset) {
      LOG_DEBUG("kad: resetting the stream of {}: {}", peer, action.refusal);
      stream.reset();
      break;
    }
    if (action.kind == ServerAction::Kind::no_reply) continue;
    std::vector<std::uint8_t> bytes;
    append_frame(bytes, encode_message(action.reply));
    co_await stream.write(bytes, error);
    if (error) break;
  }
  if (const auto it = state->inbound.find(connection); it != state->inbound.end() && --it->second == 0) {
    state->inbound.erase(it);
  }
}

}  // namespace

Kademlia::Kademlia(KademliaConfig config, EventHandler on_event) : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->on_event = std::move(on_event);
  state_->schedule = BootstrapSchedule(state_->config.bootstrap_interval, state_->config.bootstrap_throttle);
}

Kademlia::~Kademlia() = default;

std::vector<std::string> Kademlia::inbound_protocols() const { return {state_->config.protocol}; }

void Kademlia::on_start(Swarm& swarm) {
  state_->swarm = swarm.weak_from_this();
  state_->executor = swarm.executor();
  state_->local = swarm.local_peer_id();
  state_->table.emplace(*state_->local, state_->config.routing);
  state_->store.emplace(*state_->local, state_->config.store);
  state_->timer = std::make_unique<asio::steady_timer>(state_->executor);
  const TimePoint t = now();
  state_->schedule.start(t);
  state_->replicate_at = t + state_->config.replication_interval;
  state_->publish_at = t + state_->config.publication_interval;
  state_->started = true;
  arm(state_);
}

void Kademlia::on_swarm_event(const SwarmEvent& event) {
  if (!state_->started || state_->stopped) return;
  if (const auto* e = std::get_if<ConnectionEstablished>(&event)) {
    state_->table->set_connected(e->peer, true);
    const auto swarm = state_->swarm.lock();
    if (e->endpoint.dialer && swarm && swarm->peer_store().supports(e->peer, state_->config.protocol)) {
      const Multiaddr address = e->endpoint.address.without_peer_id();
      consider_peer(state_, e->peer, std::span(&address, 1));
    }
  } else if (const auto* e = std::get_if<ConnectionClosed>(&event)) {
    state_->inbound.erase(e->connection);
    if (e->num_established == 0) state_->table->set_connected(e->peer, false);
  }
}

void Kademlia::on_inbound_stream(Stream stream) {
  if (!state_->started || state_->stopped) return;
  std::size_t& count = state_->inbound[stream.connection_id()];
  if (count >= kMaxInboundStreamsPerConnection) {
    LOG_DEBUG("kad: resetting a further inbound stream of {}", stream.peer());
    return;
  }
  ++count;
  bool dialer = false;
  Multiaddr remote;
  if (const auto swarm = state_->swarm.lock()) {
    for (const auto& info : swarm->connections_to(stream.peer())) {
      if (info.id == stream.connection_id()) {
        dialer = info.outbound;
        remote = info.remote_address;
      }
    }
  }
  platform::spawn(state_->executor, serve(state_, std::move(stream), dialer, std::move(remote)));
}

std::vector<Multiaddr> Kademlia::addresses_of_peer(const PeerId& peer) {
  if (!state_->table) return {};
  if (const RoutingEntry* entry = state_->table->find(peer)) return entry->addresses;
  return {};
}

void Kademlia::on_stop() {
  state_->stopped = true;
  if (state_->timer) state_->timer->cancel();
  state_->queries.clear();
}

QueryId Kademlia::get_record(RecordKey key) {
  const QueryId id = state_->next_id.fetch_add(1);
  asio::post(state_->executor, [state = state_, id, key = std::move(key)]() mutable {
    if (state->stopped) return;
    if (const Record* record = state->store->get(key, now())) {
      state->emit(GetRecordResult{id, key, GetRecordResult::Outcome::found, record->value, std::nullopt});
      return;
    }
    start_query(state, Query::Kind::get_record, std::move(key), {}, id);
  });
  return id;
}

QueryId Kademlia::put_record(RecordKey key, std::vector<std::uint8_t> value) {
  const QueryId id = state_->next_id.fetch_add(1);
  asio::post(state_->executor, [state = state_, id, key = std::move(key), value = std::move(value)]() mutable {
    if (state->stopped) return;
    const TimePoint t = now();
    if (const auto error = state->store->put({key, value, *state->local, t + state->config.server.record_ttl}, t)) {
      LOG_DEBUG("kad: record not stored here: {}", to_string(*error));
      state->emit(PutRecordResult{id, key, PutRecordResult::Outcome::failed, 0});
      return;
    }
    start_query(state, Query::Kind::put_record, std::move(key), std::move(value), id);
  });
  return id;
}

QueryId Kademlia::get_closest_peers(std::vector<std::uint8_t> key) {
  const QueryId id = state_->next_id.fetch_add(1);
  asio::post(state_->executor, [state = state_, id, key = std::move(key)]() mutable {
    if (!state->stopped) start_query(state, Query::Kind::closest, std::move(key), {}, id);
  });
  return id;
}

QueryId Kademlia::bootstrap() {
  const QueryId id = state_->next_id.fetch_add(1);
  asio::post(state_->executor, [state = state_, id] {
    if (!state->stopped) start_bootstrap(state, id);
  });
  return id;
}

void Kademlia::on_peer_identified(const PeerId& peer, std::span<const std::string> protocols,
                                  std::span<const Multiaddr> listen_addresses) {
  if (!state_->started || state_->stopped) return;
  const bool speaks = std::find(protocols.begin(), protocols.end(), state_->config.protocol) != protocols.end();
  if (!speaks) {
    state_->table->remove(peer);
    return;
  }
  std::vector<Multiaddr> addresses;
  for (const auto& address : listen_addresses) addresses.push_back(address.without_peer_id());
  consider_peer(state_, peer, addresses);
}

void Kademlia::add_address(const PeerId& peer, const Multiaddr& address) {
  if (!state_->started || state_->stopped) return;
  const Multiaddr plain = address.without_peer_id();
  consider_peer(state_, peer, std::span(&plain, 1));
}

const RoutingTable& Kademlia::routing_table() const { return *state_->table; }
MemoryStore& Kademlia::store() { return *state_->store; }
std::size_t Kademlia::running_queries() const { return state_->queries.size(); }

}  // namespace networking::libp2p::kad
