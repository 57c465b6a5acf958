#include "networking/libp2p/ping.hpp"

#include <array>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "networking/libp2p/stream_deadline.hpp"
#include "networking/libp2p/swarm.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/uuid.hpp"

namespace networking::libp2p {

namespace asio = boost::asio;
using boost::system::error_code;
using Payload = std::array<std::uint8_t, kPingPayloadBytes>;

namespace {
inline constexpr std::string_view kLogTarget = "networking::libp2p::ping";
}  // namespace

std::string debug_string(const PingEvent& event) {
  const std::string result =
      event.ok() ? fmt::format("Ok({}us)", std::chrono::duration_cast<std::chrono::microseconds>(event.rtt).count())
                 : fmt::format("Err({}{:?})", event.unsupported ? "Unsupported: " : "", event.failure);
  return fmt::format("Event {{ peer: {}, connection: {}, result: {} }}", event.peer, event.connection, result);
}

struct Ping::State {
  struct Pinger {
    std::unique_ptr<asio::steady_timer> timer;  // until the next ping
    std::uint64_t generation;                   // which loop pings the peer
  };

  PingConfig config;
  EventHandler on_event;
  std::weak_ptr<Swarm> swarm;
  asio::any_io_executor executor;  // the swarm strand
  bool started = false;
  bool stopped = false;
  std::uint64_t next_generation = 1;
  // Connected peers we ping; an entry goes when the peer's last connection closes.
  std::unordered_map<PeerId, Pinger> pingers;
  // Inbound streams being echoed, per peer.
  std::unordered_map<PeerId, std::size_t> inbound;

  void emit(const PingEvent& event) {
    LOG_DEBUG("{}", debug_string(event));
    if (!stopped && on_event) on_event(event);
  }
};

namespace {

using State = Ping::State;

// Reads exactly out.size() bytes; false at an error or an early end.
asio::awaitable<bool> read_exact(Stream& stream, std::span<std::uint8_t> out, error_code& error) {
  std::size_t have = 0;
  while (have < out.size()) {
    const std::size_t n = co_await stream.read_some(out.subspan(have), error);
    if (error || n == 0) co_return false;
    have += n;
  }
  co_return true;
}

// The loop of `generation` still pings `peer` (a peer that reconnects gets a loop of its own).
bool still_pinging(const State& state, const PeerId& peer, std::uint64_t generation) {
  const auto it = state.pingers.find(peer);
  return !state.stopped && it != state.pingers.end() && it->second.generation == generation;
}

// One ping on `stream`: the round trip, or the failure in `failure`.
asio::awaitable<std::chrono::nanoseconds> ping_once(State& state, Stream& stream, std::string& failure) {
  Payload payload;
  platform::fill_os_random(payload);
  StreamDeadline deadline(state.executor, stream, state.config.timeout);
  const auto started = std::chrono::steady_clock::now();
  error_code error;
  co_await stream.write(payload, error);
  Payload echo{};
  bool read = false;
  if (!error) read = co_await read_exact(stream, echo, error);
  const auto rtt = std::chrono::steady_clock::now() - started;
  if (deadline.expired()) {
    failure = "timed out";
  } else if (error) {
    failure = error.message();
  } else if (!read) {
    failure = "the peer closed the stream";
  } else if (echo != payload) {
    failure = "the peer echoed other bytes";
  }
  co_return rtt;
}

asio::awaitable<void> ping_loop(std::shared_ptr<State> state, PeerId peer, std::uint64_t generation) {
  Stream stream;
  while (still_pinging(*state, peer, generation)) {
    const auto swarm = state->swarm.lock();
    if (!swarm) co_return;
    PingEvent event{peer, 0, {}, {}, false};
    if (!stream) {
      error_code error;
      std::vector<std::string> protocols{std::string(kPingProtocol)};
      stream = co_await swarm->open_stream(peer, std::move(protocols), error);
      if (!still_pinging(*state, peer, generation)) co_return;
      if (error == StreamErrc::not_supported) {
        event.failure = error.message();
        event.unsupported = true;
        state->emit(event);
        co_return;
      }
      if (error) event.failure = "opening the stream: " + error.message();
    }
    if (stream) {
      event.connection = stream.connection_id();
      event.rtt = co_await ping_once(*state, stream, event.failure);
      if (!still_pinging(*state, peer, generation)) co_return;
      if (!event.ok()) stream = Stream();  // a fresh stream for the next ping
    }
    state->emit(event);

    if (!still_pinging(*state, peer, generation)) co_return;
    asio::steady_timer& timer = *state->pingers.find(peer)->second.timer;
    timer.expires_after(state->config.interval);
    error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

asio::awaitable<void> echo(std::shared_ptr<State> state, Stream stream) {
  const PeerId peer = stream.peer();
  Payload payload;
  error_code error;
  while (!state->stopped) {
    const bool read = co_await read_exact(stream, payload, error);
    if (!read) break;
    co_await stream.write(payload, error);
    if (error) break;
  }
  if (!error) stream.close();
  if (const auto it = state->inbound.find(peer); it != state->inbound.end() && --it->second == 0) {
    state->inbound.erase(it);
  }
}

void start_pinging(const std::shared_ptr<State>& state, const PeerId& peer) {
  auto [it, added] = state->pingers.try_emplace(peer);
  if (!added) return;
  it->second.timer = std::make_unique<asio::steady_timer>(state->executor);
  it->second.generation = state->next_generation++;
  platform::spawn(state->executor, ping_loop(state, peer, it->second.generation));
}

}  // namespace

Ping::Ping(PingConfig config, EventHandler on_event) : state_(std::make_shared<State>()) {
  state_->config = config;
  state_->on_event = std::move(on_event);
}

Ping::~Ping() = default;

std::vector<std::string> Ping::inbound_protocols() const { return {std::string(kPingProtocol)}; }

void Ping::on_start(Swarm& swarm) {
  state_->swarm = swarm.weak_from_this();
  state_->executor = swarm.executor();
  state_->started = true;
  for (const auto& peer : swarm.connected_peers()) start_pinging(state_, peer);
}

void Ping::on_swarm_event(const SwarmEvent& event) {
  if (!state_->started || state_->stopped) return;
  if (const auto* e = std::get_if<ConnectionEstablished>(&event)) {
    start_pinging(state_, e->peer);
  } else if (const auto* e = std::get_if<ConnectionClosed>(&event); e && e->num_established == 0) {
    if (const auto it = state_->pingers.find(e->peer); it != state_->pingers.end()) {
      it->second.timer->cancel();
      state_->pingers.erase(it);
    }
  }
}

void Ping::on_inbound_stream(Stream stream) {
  if (!state_->started || state_->stopped) return;
  std::size_t& count = state_->inbound[stream.peer()];
  if (count >= kMaxInboundPingStreams) {
    LOG_DEBUG("ping: resetting a further inbound stream of {}", stream.peer());
    return;  // dropping the stream resets it
  }
  ++count;
  platform::spawn(state_->executor, echo(state_, std::move(stream)));
}

void Ping::on_stop() {
  state_->stopped = true;
  for (auto& [peer, pinger] : state_->pingers) pinger.timer->cancel();
  state_->pingers.clear();
}

}  // namespace networking::libp2p
