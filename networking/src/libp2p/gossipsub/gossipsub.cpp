#include "networking/libp2p/gossipsub/gossipsub.hpp"

#include <deque>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/arena.h>

#include "networking/libp2p/frame_reader.hpp"
#include "networking/libp2p/swarm.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/waiter.hpp"

namespace networking::libp2p::gossipsub {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {
inline constexpr std::string_view kLogTarget = "networking::libp2p::gossipsub";
// Consecutive failures to open or write our stream to a peer before it is left out of gossip.
constexpr int kMaxStreamAttempts = 3;
}  // namespace

struct Gossipsub::State {
  // One connected peer.
  struct Link {
    std::uint64_t generation;  // a reconnected peer gets a new link
    bool outbound;             // we dialed its first connection
    std::deque<Frame> queue;
    std::size_t queued_bytes = 0;
    bool writing = false;                        // a writer serves the queue
    platform::Waiter* writer_waiting = nullptr;  // the writer, parked on an empty queue
    Stream* inbound = nullptr;                   // the stream the peer writes to us on
  };

  State(Config config, Keypair identity, EventHandler handler, RouterOptions options)
      : router(config, std::move(identity), options), on_event(std::move(handler)) {}

  Router router;
  EventHandler on_event;
  std::weak_ptr<Swarm> swarm;
  asio::any_io_executor executor;  // the swarm strand
  bool started = false;
  bool stopped = false;
  std::unique_ptr<asio::steady_timer> heartbeat;
  std::unordered_map<PeerId, Link> links;
  std::uint64_t next_generation = 1;
  std::uint64_t dropped = 0;

  Link* link(const PeerId& peer, std::uint64_t generation) {
    const auto it = links.find(peer);
    return it != links.end() && it->second.generation == generation ? &it->second : nullptr;
  }

  void wake_writer(Link& link) {
    if (platform::Waiter* waiter = std::exchange(link.writer_waiting, nullptr)) waiter->wake();
  }

  void enqueue(const PeerId& peer, const Frame& frame) {
    const auto it = links.find(peer);
    if (it == links.end()) return;
    Link& link = it->second;
    if (!link.writing) return;
    if (link.queued_bytes + frame->size() > kMaxQueuedBytesPerPeer) {
      if (dropped++ % 1024 == 0) LOG_DEBUG("gossipsub: queue to {} full, dropping an RPC", peer);
      return;
    }
    link.queue.push_back(frame);
    link.queued_bytes += frame->size();
    wake_writer(link);
  }

  // Carries out what the router asked for. Re-entry from the event handler (a publication in
  // answer to a message) is fine: every call of the router fills an Output of its own.
  void dispatch(Output& out) {
    for (const Transmit& transmit : out.transmits) enqueue(transmit.peer, transmit.frame);
    for (const auto& [peer, refusal] : out.refused) {
      LOG_DEBUG("gossipsub: dropped a message from {}: {}", peer, describe(refusal));
    }
    if (!out.dials.empty()) {
      if (const auto s = swarm.lock()) {
        for (const PeerId& peer : out.dials) {
          if (s->is_connected(peer)) continue;
          if (const auto dialed = s->dial(peer); !dialed) {
            LOG_DEBUG("gossipsub: cannot dial explicit peer {}: {}", peer, dialed.error().debug());
          }
        }
      }
    }
    std::vector<Event> events = std::move(out.events);
    out.clear();
    for (const Event& event : events) {
      LOG_TRACE("{}", debug_string(event));
      if (!stopped && on_event) on_event(event);
    }
  }

  void drop_link(const PeerId& peer) {
    const auto it = links.find(peer);
    if (it == links.end()) return;
    wake_writer(it->second);
    if (it->second.inbound) it->second.inbound->reset();
    links.erase(it);
  }
};

namespace {

using State = Gossipsub::State;

// The peer speaks gossipsub: it answered our stream or opened one to us.
void peer_speaks_gossipsub(State& state, const PeerId& peer, const State::Link& link) {
  if (state.router.has_peer(peer)) return;
  Output out;
  state.router.add_peer(peer, link.outbound, out);
  state.dispatch(out);
}

asio::awaitable<void> pause(State& state, Clock::duration how_long) {
  asio::steady_timer timer(state.executor, how_long);
  error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> write_frames(std::shared_ptr<State> state, PeerId peer, std::uint64_t generation);

// Our stream to `peer`: opened, then fed with the frames queued for it, until the peer goes
// or the stream cannot be kept.
asio::awaitable<void> write_loop(std::shared_ptr<State> state, PeerId peer, std::uint64_t generation) {
  co_await write_frames(state, peer, generation);
  if (State::Link* link = state->link(peer, generation)) {
    link->writing = false;
    link->queue.clear();
    link->queued_bytes = 0;
  }
}

asio::awaitable<void> write_frames(std::shared_ptr<State> state, PeerId peer, std::uint64_t generation) {
  Stream stream;
  std::vector<std::uint8_t> batch;
  int failures = 0;
  for (;;) {
    if (state->stopped || !state->link(peer, generation)) co_return;
    if (!stream) {
      if (failures >= kMaxStreamAttempts) {
        LOG_DEBUG("gossipsub: giving up on a stream to {}", peer);
        state->router.remove_peer(peer);
        co_return;
      }
      const auto swarm = state->swarm.lock();
      if (!swarm) co_return;
      error_code error;
      std::vector<std::string> protocols{std::string(kProtocolV11), std::string(kProtocolV10)};
      stream = co_await swarm->open_stream(peer, std::move(protocols), error);
      State::Link* link = state->link(peer, generation);
      if (state->stopped || !link) co_return;
      if (error == StreamErrc::not_supported) {
        LOG_DEBUG("gossipsub: {} does not speak gossipsub", peer);
        co_return;
      }
      if (error) {
        ++failures;
        co_await pause(*state, state->router.config().heartbeat_interval);
        continue;
      }
      peer_speaks_gossipsub(*state, peer, *link);
    }
    State::Link* link = state->link(peer, generation);
    if (!link) co_return;
    if (link->queue.empty()) {
      co_await platform::park([&](platform::Waiter* waiter) {
        if (State::Link* l = state->link(peer, generation); l && l->queue.empty() && !state->stopped) {
          l->writer_waiting = waiter;
        } else {
          waiter->wake();
        }
      });
      continue;
    }
    // One frame goes as it is; several are gathered into one write.
    Frame single;
    if (link->queue.size() == 1 || link->queue.front()->size() >= kMaxWriteBatchBytes) {
      single = std::move(link->queue.front());
      link->queue.pop_front();
      link->queued_bytes -= single->size();
    } else {
      batch.clear();
      while (!link->queue.empty() && batch.size() + link->queue.front()->size() <= kMaxWriteBatchBytes) {
        const Frame& frame = link->queue.front();
        batch.insert(batch.end(), frame->begin(), frame->end());
        link->queued_bytes -= frame->size();
        link->queue.pop_front();
      }
    }
    // Named before the co_await: g++ 12 evaluates a conditional inside one wrongly.
    std::span<const std::uint8_t> bytes(batch);
    if (single) bytes = *single;
    error_code error;
    co_await stream.write(bytes, error);
    if (error) {
      // The stream went (the peer reset it, or its connection closed while another remains).
      stream = Stream();
      ++failures;
      continue;
    }
    failures = 0;
  }
}

// The stream `peer` writes its RPCs to us on.
asio::awaitable<void> read_loop(std::shared_ptr<State> state, Stream stream, std::uint64_t generation) {
  const PeerId peer = stream.peer();
  // The newest stream of a peer is the one read; an older one is reset.
  if (State::Link* link = state->link(peer, generation)) {
    if (link->inbound) link->inbound->reset();
    link->inbound = &stream;
  }
  FrameReader reader(state->router.config().max_transmit_size);
  google::protobuf::Arena arena;
  Output out;
  error_code error;
  for (;;) {
    const auto frame = co_await reader.next(stream, error);
    State::Link* link = state->link(peer, generation);
    if (state->stopped || !link || link->inbound != &stream) break;
    if (!frame) {
      if (error == FrameErrc::too_large) {
        LOG_DEBUG("gossipsub: {} sent an RPC above {} bytes; resetting its stream", peer, reader.max_frame());
      }
      break;
    }
    arena.Reset();
    auto* rpc = google::protobuf::Arena::CreateMessage<proto::gossipsub::RPC>(&arena);
    if (!rpc->ParseFromArray(frame->data(), static_cast<int>(frame->size()))) {
      LOG_DEBUG("gossipsub: {} sent bytes that are no RPC", peer);
      continue;
    }
    state->router.handle_rpc(peer, *rpc, Clock::now(), out);
    state->dispatch(out);
  }
  if (State::Link* link = state->link(peer, generation); link && link->inbound == &stream) link->inbound = nullptr;
  // Leaving resets the stream, unless the peer ended it.
}

asio::awaitable<void> heartbeat_loop(std::shared_ptr<State> state) {
  const Config& config = state->router.config();
  asio::steady_timer& timer = *state->heartbeat;
  auto next = Clock::now() + config.heartbeat_initial_delay;
  Output out;
  for (;;) {
    timer.expires_at(next);
    error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error || state->stopped) co_return;
    state->router.heartbeat(Clock::now(), out);
    state->dispatch(out);
    // A heartbeat that came late does not bring the next ones forward.
    next = std::max(next + config.heartbeat_interval, Clock::now());
  }
}

void start_writer(const std::shared_ptr<State>& state, const PeerId& peer, State::Link& link) {
  if (link.writing) return;
  link.writing = true;
  platform::spawn(state->executor, write_loop(state, peer, link.generation));
}

void start_link(const std::shared_ptr<State>& state, const PeerId& peer, bool outbound) {
  auto [it, added] = state->links.try_emplace(peer);
  if (!added) return;
  it->second.generation = state->next_generation++;
  it->second.outbound = outbound;
  start_writer(state, peer, it->second);
}

}  // namespace

Gossipsub::Gossipsub(Config config, Keypair identity, EventHandler on_event, RouterOptions options) {
  if (const auto refusal = validate(config)) platform::fatal("gossipsub config: " + *refusal);
  state_ = std::make_shared<State>(config, std::move(identity), std::move(on_event), options);
}

Gossipsub::~Gossipsub() = default;

std::vector<std::string> Gossipsub::inbound_protocols() const {
  return {std::string(kProtocolV11), std::string(kProtocolV10)};
}

void Gossipsub::on_start(Swarm& swarm) {
  if (swarm.local_peer_id() != state_->router.local_peer_id()) {
    platform::fatal("gossipsub signs under another identity than its swarm's");
  }
  state_->swarm = swarm.weak_from_this();
  state_->executor = swarm.executor();
  state_->started = true;
  state_->heartbeat = std::make_unique<asio::steady_timer>(state_->executor);
  platform::spawn(state_->executor, heartbeat_loop(state_));
  for (const auto& peer : swarm.connected_peers()) {
    const auto connections = swarm.connections_to(peer);
    start_link(state_, peer, !connections.empty() && connections.front().outbound);
  }
}

void Gossipsub::on_swarm_event(const SwarmEvent& event) {
  if (!state_->started || state_->stopped) return;
  if (const auto* e = std::get_if<ConnectionEstablished>(&event)) {
    start_link(state_, e->peer, e->endpoint.dialer);
  } else if (const auto* e = std::get_if<ConnectionClosed>(&event); e && e->num_established == 0) {
    state_->router.remove_peer(e->peer);
    state_->drop_link(e->peer);
  }
}

void Gossipsub::on_inbound_stream(Stream stream) {
  if (!state_->started || state_->stopped) return;
  const auto it = state_->links.find(stream.peer());
  if (it == state_->links.end()) return;
  State::Link& link = it->second;
  // A writer that gave up tries again: the peer evidently speaks gossipsub.
  start_writer(state_, stream.peer(), link);
  peer_speaks_gossipsub(*state_, stream.peer(), link);
  platform::spawn(state_->executor, read_loop(state_, std::move(stream), link.generation));
}

void Gossipsub::on_stop() {
  state_->stopped = true;
  if (state_->heartbeat) state_->heartbeat->cancel();
  std::vector<PeerId> peers;
  for (const auto& [peer, link] : state_->links) peers.push_back(peer);
  for (const PeerId& peer : peers) state_->drop_link(peer);
}

boost::system::result<bool, std::string> Gossipsub::subscribe(std::string_view topic) {
  Output out;
  auto result = state_->router.subscribe(topic, Clock::now(), out);
  state_->dispatch(out);
  return result;
}

bool Gossipsub::unsubscribe(std::string_view topic) {
  Output out;
  const bool was = state_->router.unsubscribe(topic, Clock::now(), out);
  state_->dispatch(out);
  return was;
}

boost::system::result<MessageId, PublishError> Gossipsub::publish(std::string_view topic, platform::ByteView data) {
  Output out;
  auto result = state_->router.publish(topic, data, Clock::now(), out);
  state_->dispatch(out);
  return result;
}

void Gossipsub::add_explicit_peer(const PeerId& peer) {
  Output out;
  state_->router.add_explicit_peer(peer, out);
  state_->dispatch(out);
}

std::vector<PeerId> Gossipsub::mesh_peers(std::string_view topic) const { return state_->router.mesh_peers(topic); }

std::vector<PeerId> Gossipsub::subscribed_peers(std::string_view topic) const {
  return state_->router.subscribed_peers(topic);
}

std::vector<PeerId> Gossipsub::explicit_peers() const { return state_->router.explicit_peers(); }

const Router& Gossipsub::router() const { return state_->router; }

std::uint64_t Gossipsub::dropped_frames() const { return state_->dropped; }

}  // namespace networking::libp2p::gossipsub
