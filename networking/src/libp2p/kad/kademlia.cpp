/*
 * Connects KademliaCore to a swarm: the core decides, and this code carries out its decisions by
 * opening streams, writing peer-store addresses, delivering events and keeping one timer set for
 * the core's next wake. Every entry point either feeds the core directly on the swarm strand or
 * posts a call there, then hands the resulting CoreOutput to carry_out. Outbound requests run as
 * `ask` coroutines and inbound streams as `serve` coroutines; both hold the shared State, so it
 * outlives the Kademlia object until they end. Nothing reaches the core before on_start creates
 * it, and once `stopped` is set every path returns early.
 */
#include "networking/libp2p/kad/kademlia.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "networking/libp2p/frame_reader.hpp"
#include "networking/libp2p/kad/message.hpp"
#include "networking/libp2p/stream_deadline.hpp"
#include "networking/libp2p/swarm.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace networking::libp2p::kad {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

inline constexpr std::string_view kLogTarget = "networking::libp2p::kad";

}  // namespace

// On the swarm strand, but for next_id.
struct Kademlia::State {
  // Copied in by the constructor; `protocol` names both the inbound and outbound stream protocol.
  KademliaConfig config;
  EventHandler on_event;
  // Weak, so this member never keeps the swarm alive; every use locks it and skips the work when
  // it is gone.
  std::weak_ptr<Swarm> swarm;
  asio::any_io_executor executor;  // the swarm strand
  // Empty until on_start, so members that dereference it require on_start to have run.
  std::optional<KademliaCore> core;  // from on_start
  std::unique_ptr<asio::steady_timer> timer;
  // Deadline the timer is currently set for, or max when no wait is pending; arm uses it to skip
  // re-arming for the same time.
  TimePoint armed_for = TimePoint::max();
  bool started = false;
  bool stopped = false;
  // Atomic because the query entry points take ids from any thread while the core also draws from
  // it on the strand.
  std::atomic<QueryId> next_id{1};
  // Live inbound DHT streams per connection, bounded by kMaxInboundStreamsPerConnection; serve
  // decrements and erases at zero, and a closed connection drops its entry.
  std::unordered_map<ConnectionId, std::size_t> inbound;
};

namespace {

using State = Kademlia::State;

// Real time for the core; the core itself only ever uses the values passed to it.
TimePoint now() { return Clock::now(); }

void carry_out(const std::shared_ptr<State>& state, CoreOutput& out);

// What the swarm knows of `peer`: `extra` first, then the peer store's addresses.
PeerContact contact_of(const State& state, const PeerId& peer, std::span<const Multiaddr> extra) {
  // Addresses may repeat when `extra` and the peer store overlap; nothing here removes duplicates.
  PeerContact contact;
  contact.addresses.assign(extra.begin(), extra.end());
  if (const auto swarm = state.swarm.lock()) {
    for (const auto& address : swarm->peer_store().addresses(peer)) contact.addresses.push_back(address);
    contact.connected = swarm->is_connected(peer);
  }
  return contact;
}

void consider_peer(const std::shared_ptr<State>& state, const PeerId& peer, std::span<const Multiaddr> extra) {
  // A gone swarm means no dialing is possible, so the peer is not offered to the core.
  if (state->stopped || !state->swarm.lock()) return;
  CoreOutput out;
  state->core->on_peer(peer, contact_of(*state, peer, extra), now(), out);
  carry_out(state, out);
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

asio::awaitable<void> ask(std::shared_ptr<State> state, QueryId id, PeerId peer, Message request) {
  // The request timeout covers opening the stream as well as the exchange, so the start time is
  // taken before the open.
  const auto started = now();
  Stream stream;
  {
    // The swarm is locked only for the open, so no strong reference to it is held while the
    // exchange waits.
    const auto swarm = state->swarm.lock();
    if (!swarm || state->stopped) co_return;
    error_code error;
    std::vector<std::string> protocols{state->config.protocol};
    stream = co_await swarm->open_stream(peer, std::move(protocols), error);
  }
  std::optional<Message> reply;
  // What is left of the request timeout after the open: with a 10 s timeout and an open that took
  // 3 s, the exchange gets 7 s; with none left, no request is sent.
  const auto left = started + state->config.request_timeout - now();
  if (stream && left > Clock::duration::zero()) reply = co_await exchange(state, stream, request, left);
  if (state->stopped) co_return;
  // The contact is only used when there is a reply, since on_reply adds the peer to the table only
  // then.
  const PeerContact contact = reply ? contact_of(*state, peer, {}) : PeerContact{};
  CoreOutput out;
  // A missing reply, from a failed open, a spent timeout or a failed exchange, reaches the core as
  // a failure of that peer.
  state->core->on_reply(id, peer, std::move(reply), contact, now(), out);
  carry_out(state, out);
}

void on_tick(const std::shared_ptr<State>& state);

// Sets the timer for `due`, the earliest thing due.
void arm(const std::shared_ptr<State>& state, TimePoint due) {
  // Re-arming for the same deadline would cancel and restart an identical wait.
  if (state->stopped || !state->timer || due == state->armed_for) return;
  state->armed_for = due;
  // Resetting the expiry aborts any earlier wait; that handler sees an error and returns without
  // touching armed_for.
  state->timer->expires_at(due);
  state->timer->async_wait([weak = std::weak_ptr<State>(state)](const error_code& error) {
    const auto state = weak.lock();
    if (error || !state) return;
    // Cleared before on_tick so that arming again for the same time is not skipped.
    state->armed_for = TimePoint::max();
    on_tick(state);
  });
}

// Carries out what the core asked for: addresses to the peer store, requests on their way,
// events to the owner, the timer.
void carry_out(const std::shared_ptr<State>& state, CoreOutput& out) {
  if (state->stopped) return;
  if (!out.addresses.empty()) {
    if (const auto swarm = state->swarm.lock()) {
      // Closer peers learnt from replies go to the peer store, so later dials can find them.
      for (const auto& [peer, address] : out.addresses) swarm->peer_store().add_address(peer, address);
    }
  }
  for (OutboundRequest& request : out.requests) {
    // Each request runs in its own coroutine, so replies come back to the core in any order.
    platform::spawn(state->executor, ask(state, request.query, std::move(request.peer), std::move(request.message)));
  }
  for (const KademliaEvent& event : out.events) {
    LOG_DEBUG("{}", debug_string(event));
    // Checked per event, so no event is delivered once stopped is set, even by a handler called
    // earlier in this loop.
    if (!state->stopped && state->on_event) state->on_event(event);
  }
  // The timer follows the core's own next_wake, not out.wake, so it reflects every change made by
  // this output.
  arm(state, state->core->next_wake());
}

void on_tick(const std::shared_ptr<State>& state) {
  if (state->stopped) return;
  CoreOutput out;
  state->core->tick(now(), out);
  carry_out(state, out);
}

asio::awaitable<void> serve(std::shared_ptr<State> state, Stream stream, bool dialer, Multiaddr remote) {
  const PeerId peer = stream.peer();
  const ConnectionId connection = stream.connection_id();
  FrameReader reader(kMaxMessageBytes);
  bool known = false;
  for (;;) {
    // A fresh deadline per frame gives each request its own request_timeout, counted from when the
    // read starts.
    StreamDeadline deadline(state->executor, stream, state->config.request_timeout);
    error_code error;
    const auto frame = co_await reader.next(stream, error);
    if (state->stopped) break;
    if (!frame) {
      // A read error resets the stream; a clean end of input closes it instead.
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
    // The peer is offered to the table once per stream, at its first valid request.
    if (!known) {
      known = true;
      std::vector<Multiaddr> addresses;
      // Only when we dialed is the remote address one we can dial again; otherwise just peer-store
      // addresses count.
      if (dialer) addresses.push_back(remote.without_peer_id());
      consider_peer(state, peer, addresses);
    }
    const ServerAction action = state->core->answer(peer, *request, now());
    if (action.kind == ServerAction::Kind::reset) {
      LOG_DEBUG("kad: resetting the stream of {}: {}", peer, action.refusal);
      stream.reset();
      break;
    }
    // The stream stays open for further requests when the core sends nothing back.
    if (action.kind == ServerAction::Kind::no_reply) continue;
    std::vector<std::uint8_t> bytes;
    append_frame(bytes, encode_message(action.reply));
    co_await stream.write(bytes, error);
    if (error) break;
  }
  // If ConnectionClosed has already erased the entry, find fails and nothing is decremented.
  if (const auto it = state->inbound.find(connection); it != state->inbound.end() && --it->second == 0) {
    state->inbound.erase(it);
  }
}

// Runs `call` on the core on the strand, unless stopped, and carries out its output.
template <class Call>
void post_to_core(const std::shared_ptr<State>& state, Call call) {
  // The posted call captures State by shared_ptr, so it still runs, or returns on stopped, after
  // the Kademlia object is gone.
  asio::post(state->executor, [state, call = std::move(call)]() mutable {
    if (state->stopped) return;
    CoreOutput out;
    call(*state->core, out);
    carry_out(state, out);
  });
}

}  // namespace

Kademlia::Kademlia(KademliaConfig config, EventHandler on_event) : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->on_event = std::move(on_event);
}

Kademlia::~Kademlia() = default;

std::vector<std::string> Kademlia::inbound_protocols() const { return {state_->config.protocol}; }

void Kademlia::on_start(Swarm& swarm) {
  state_->swarm = swarm.weak_from_this();
  state_->executor = swarm.executor();
  State* state = state_.get();
  // The id source keeps a raw State pointer; the core it is given to lives inside that same State.
  state_->core.emplace(state_->config, swarm.local_peer_id(), now(), [state] { return state->next_id.fetch_add(1); });
  state_->timer = std::make_unique<asio::steady_timer>(state_->executor);
  state_->started = true;
  // The first wait is set right away, for the core's first bootstrap, replication or publication
  // time.
  arm(state_, state_->core->next_wake());
}

void Kademlia::on_swarm_event(const SwarmEvent& event) {
  if (!state_->started || state_->stopped) return;
  if (const auto* e = std::get_if<ConnectionEstablished>(&event)) {
    state_->core->set_connected(e->peer, true);
    const auto swarm = state_->swarm.lock();
    // Dialed connections only, and only to peers the peer store lists as speaking our protocol;
    // the dialed address goes in without its peer id.
    if (e->endpoint.dialer && swarm && swarm->peer_store().supports(e->peer, state_->config.protocol)) {
      const Multiaddr address = e->endpoint.address.without_peer_id();
      consider_peer(state_, e->peer, std::span(&address, 1));
    }
  } else if (const auto* e = std::get_if<ConnectionClosed>(&event)) {
    state_->inbound.erase(e->connection);
    // The peer counts as disconnected only when its last connection closes.
    if (e->num_established == 0) state_->core->set_connected(e->peer, false);
  }
}

void Kademlia::on_inbound_stream(Stream stream) {
  if (!state_->started || state_->stopped) return;
  // Creates a zero count for a connection not seen before.
  std::size_t& count = state_->inbound[stream.connection_id()];
  if (count >= kMaxInboundStreamsPerConnection) {
    LOG_DEBUG("kad: resetting a further inbound stream of {}", stream.peer());
    // The stream is not served; it is dropped on return without touching the count.
    return;
  }
  ++count;
  bool dialer = false;
  Multiaddr remote;
  if (const auto swarm = state_->swarm.lock()) {
    // Finds this stream's connection to learn who dialed and from where; if it is not found,
    // dialer stays false and the address is unused.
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
  // Before on_start there is no table, so no addresses.
  if (!state_->core) return {};
  if (const RoutingEntry* entry = state_->core->routing_table().find(peer)) return entry->addresses;
  return {};
}

void Kademlia::on_stop() {
  // Set before cancelling so any handler, coroutine or posted call that runs later returns early.
  state_->stopped = true;
  if (state_->timer) state_->timer->cancel();
  if (state_->core) state_->core->stop();
}

QueryId Kademlia::get_record(RecordKey key) {
  // The id is taken at once so the caller can match the later event, while the query itself starts
  // on the strand.
  const QueryId id = state_->next_id.fetch_add(1);
  post_to_core(state_, [id, key = std::move(key)](KademliaCore& core, CoreOutput& out) mutable {
    core.get_record(id, std::move(key), now(), out);
  });
  return id;
}

QueryId Kademlia::put_record(RecordKey key, std::vector<std::uint8_t> value) {
  const QueryId id = state_->next_id.fetch_add(1);
  post_to_core(state_, [id, key = std::move(key), value = std::move(value)](KademliaCore& core, CoreOutput& out) mutable {
    core.put_record(id, std::move(key), std::move(value), now(), out);
  });
  return id;
}

QueryId Kademlia::get_closest_peers(std::vector<std::uint8_t> key) {
  const QueryId id = state_->next_id.fetch_add(1);
  post_to_core(state_, [id, key = std::move(key)](KademliaCore& core, CoreOutput& out) mutable {
    core.get_closest_peers(id, std::move(key), now(), out);
  });
  return id;
}

QueryId Kademlia::bootstrap() {
  const QueryId id = state_->next_id.fetch_add(1);
  post_to_core(state_, [id](KademliaCore& core, CoreOutput& out) { core.bootstrap(id, now(), out); });
  return id;
}

void Kademlia::on_peer_identified(const PeerId& peer, std::span<const std::string> protocols,
                                  std::span<const Multiaddr> listen_addresses) {
  if (!state_->started || state_->stopped) return;
  // A peer whose identify list lacks our protocol is removed, even if it was in the table.
  const bool speaks = std::find(protocols.begin(), protocols.end(), state_->config.protocol) != protocols.end();
  if (!speaks) {
    state_->core->remove_peer(peer);
    return;
  }
  std::vector<Multiaddr> addresses;
  // Listen addresses enter without peer ids, matching the other paths.
  for (const auto& address : listen_addresses) addresses.push_back(address.without_peer_id());
  consider_peer(state_, peer, addresses);
}

void Kademlia::add_address(const PeerId& peer, const Multiaddr& address) {
  if (!state_->started || state_->stopped) return;
  const Multiaddr plain = address.without_peer_id();
  consider_peer(state_, peer, std::span(&plain, 1));
}

// These require on_start, since they dereference the core unchecked.
const RoutingTable& Kademlia::routing_table() const { return state_->core->routing_table(); }
MemoryStore& Kademlia::store() { return state_->core->store(); }
std::size_t Kademlia::running_queries() const { return state_->core->running_queries(); }

}  // namespace networking::libp2p::kad
