/*
 * Implements the identify and identify-push exchanges as a swarm member. Identify owns a shared
 * State that every coroutine it spawns on the swarm executor also holds, so these tasks may resume
 * after on_stop; each task checks `stopped` after its awaits before emitting. on_swarm_event keeps
 * a Link per established connection, and once started, an ask_loop per link asks the peer, then
 * waits `interval` on the link's timer until the link is erased or the timer cancelled. Inbound
 * asks are answered with local_info, inbound pushes go through accept, and address events coalesce
 * into one posted round of pushes.
 */
#include "networking/libp2p/identify.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "networking/libp2p/frame_reader.hpp"
#include "networking/libp2p/proto/identify.pb.h"
#include "networking/libp2p/stream_deadline.hpp"
#include "networking/libp2p/swarm.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

#ifndef NETWORKING_VERSION
#error "NETWORKING_VERSION names the project version (networking/CMakeLists.txt)"
#endif

namespace networking::libp2p {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

inline constexpr std::string_view kLogTarget = "networking::libp2p::identify";

// Formats Some(address) or None.
std::string optional_text(const std::optional<Multiaddr>& address) {
  return address ? fmt::format("Some({})", *address) : "None";
}

// Shows the public key as the base58 peer id derived from it, not as key bytes.
std::string info_text(const IdentifyInfo& info) {
  return fmt::format(
      "Info {{ public_key: {}, protocol_version: {:?}, agent_version: {:?}, listen_addrs: [{}], "
      "protocols: [{}], observed_addr: {} }}",
      info.public_key ? info.public_key->peer_id().to_base58() : "None", info.protocol_version,
      info.agent_version, fmt::join(info.listen_addresses, ", "), fmt::join(info.protocols, ", "),
      optional_text(info.observed_address));
}

// A visitor with one overload per IdentifyEvent alternative; a new alternative needs an overload
// here, or the std::visit in debug_string does not compile.
struct Debug {
  std::string operator()(const IdentifyReceived& e) const {
    return fmt::format("Received {{ connection_id: {}, peer_id: {}, info: {} }}", e.connection,
                       e.peer, info_text(e.info));
  }
  std::string operator()(const IdentifySent& e) const {
    return fmt::format("Sent {{ connection_id: {}, peer_id: {} }}", e.connection, e.peer);
  }
  std::string operator()(const IdentifyPushed& e) const {
    return fmt::format("Pushed {{ connection_id: {}, peer_id: {} }}", e.connection, e.peer);
  }
  std::string operator()(const IdentifyError& e) const {
    return fmt::format("Error {{ connection_id: {}, peer_id: {}, error: {:?} }}", e.connection,
                       e.peer, e.error);
  }
};

}  // namespace

// NETWORKING_VERSION must be defined at build time; the #error above stops the build without it.
std::string default_agent_version() { return std::string("brenvoskel-p2p/") + NETWORKING_VERSION; }

std::string debug_string(const IdentifyEvent& event) { return std::visit(Debug{}, event); }

// Optional fields are set only when present, and each address goes out as its binary multiaddr
// form.
std::vector<std::uint8_t> encode_identify(const IdentifyInfo& info) {
  proto::Identify message;
  message.set_protocolversion(info.protocol_version);
  message.set_agentversion(info.agent_version);
  if (info.public_key) {
    const auto key = info.public_key->encode();
    message.set_publickey(key.data(), key.size());
  }
  for (const auto& address : info.listen_addresses) {
    message.add_listenaddrs(address.bytes().data(), address.bytes().size());
  }
  if (info.observed_address) {
    message.set_observedaddr(info.observed_address->bytes().data(), info.observed_address->bytes().size());
  }
  for (const auto& protocol : info.protocols) message.add_protocols(protocol);
  // The buffer is sized by ByteSizeLong, so SerializeToArray fills it exactly.
  std::vector<std::uint8_t> out(message.ByteSizeLong());
  message.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

std::optional<IdentifyInfo> decode_identify(platform::ByteView bytes, std::size_t& skipped,
                                            std::string& error) {
  // Reset first so callers read 0 even when decoding fails early.
  skipped = 0;
  proto::Identify message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    error = "not an Identify message";
    return std::nullopt;
  }
  IdentifyInfo info;
  if (message.has_publickey()) {
    std::string why;
    // An unreadable public key fails the whole message, while an unreadable address below only
    // counts in `skipped`.
    info.public_key = PublicKey::decode(platform::byte_view(message.publickey()), why);
    if (!info.public_key) {
      error = "public key: " + why;
      return std::nullopt;
    }
  }
  info.protocol_version = message.protocolversion();
  info.agent_version = message.agentversion();
  // Parse errors for addresses are discarded; only their count is reported.
  std::string ignored;
  for (const auto& raw : message.listenaddrs()) {
    if (auto address = Multiaddr::from_bytes(platform::byte_view(raw), ignored)) {
      info.listen_addresses.push_back(std::move(*address));
    } else {
      ++skipped;
    }
  }
  if (message.has_observedaddr()) {
    info.observed_address = Multiaddr::from_bytes(platform::byte_view(message.observedaddr()), ignored);
    // An unreadable observed address leaves the field empty and counts as skipped.
    if (!info.observed_address) ++skipped;
  }
  info.protocols.assign(message.protocols().begin(), message.protocols().end());
  return info;
}

// ---- the member ----------------------------------------------------------------------------

struct Identify::State {
  struct Link {
    PeerId peer;
    std::unique_ptr<asio::steady_timer> timer;  // until the next ask
  };

  IdentifyConfig config;
  EventHandler on_event;
  std::weak_ptr<Swarm> swarm;
  asio::any_io_executor executor;  // the swarm strand
  bool started = false;
  bool stopped = false;
  bool push_scheduled = false;
  // Established connections, asked on every `interval`.
  std::unordered_map<ConnectionId, Link> links;

  // Every event is logged, but the handler gets it only before on_stop and only when one was
  // given.
  void emit(const IdentifyEvent& event) {
    LOG_DEBUG("{}", debug_string(event));
    if (!stopped && on_event) on_event(event);
  }
};

namespace {

using State = Identify::State;

// Our side of the exchange: the addresses we listen on and those confirmed outside, the
// protocols we answer, and how `observed` reaches us.
IdentifyInfo local_info(Swarm& swarm, const IdentifyConfig& config,
                        std::optional<Multiaddr> observed) {
  IdentifyInfo info;
  info.public_key = swarm.identity().public_key();
  info.protocol_version = config.protocol_version;
  info.agent_version = config.agent_version;
  // Listen addresses come first, then external ones, each kept once.
  for (const auto* list : {&swarm.listen_addresses(), &swarm.external_addresses()}) {
    for (const auto& address : *list) {
      if (std::find(info.listen_addresses.begin(), info.listen_addresses.end(), address) ==
          info.listen_addresses.end()) {
        info.listen_addresses.push_back(address);
      }
    }
  }
  info.observed_address = std::move(observed);
  info.protocols = swarm.supported_protocols();
  // Far more addresses than any host has; drop the last ones rather than send a message the
  // peer must refuse.
  while (encode_identify(info).size() > kMaxIdentifyMessageBytes && !info.listen_addresses.empty()) {
    info.listen_addresses.pop_back();
  }
  return info;
}

// The peer's address as seen on this connection, sent back as its observed address; nothing when
// the connection is no longer listed.
std::optional<Multiaddr> remote_address_of(Swarm& swarm, const PeerId& peer, ConnectionId id) {
  for (const auto& info : swarm.connections_to(peer)) {
    if (info.id == id) return info.remote_address;
  }
  return std::nullopt;
}

// After our part of an exchange: end our direction and wait for the peer to end its own, so the
// stream closes without a reset that could overtake what we wrote.
asio::awaitable<void> finish(Stream& stream) {
  // close ends only our writing direction. The loop then discards what the peer still sends until
  // it ends its side (an empty chunk) or an error occurs.
  stream.close();
  std::vector<std::uint8_t> chunk;
  error_code error;
  for (;;) {
    co_await stream.read_chunk(chunk, error);
    if (error || chunk.empty()) break;
  }
}

// Takes what `peer` told about itself: its addresses and protocols go to the peer store. A
// push may leave fields out; those keep what the store holds.
bool accept(State& state, Swarm& swarm, const PeerId& peer, ConnectionId connection,
            IdentifyInfo info, bool push) {
  // With a key, its peer id must equal `peer`. Without a key, only a push is taken. For example, a
  // push without a key passes, while an answer to our ask without a key is rejected.
  if (info.public_key ? info.public_key->peer_id() != peer : !push) {
    const std::string why =
        info.public_key ? fmt::format("the message names the public key of {}, not {}",
                                      info.public_key->peer_id(), peer)
                        : std::string("the message carries no public key");
    LOG_WARN("identify: ignoring what {} told on connection {}: {}", peer, connection, why);
    state.emit(IdentifyError{peer, connection, why});
    return false;
  }
  PeerStore& store = swarm.peer_store();
  // Adds addresses from last to first, skipping any that name a different peer id; addresses
  // naming no peer id are added.
  for (auto it = info.listen_addresses.rbegin(); it != info.listen_addresses.rend(); ++it) {
    const auto named = it->peer_id();
    if (named && *named != peer) continue;
    store.add_address(peer, *it);
  }
  // An empty protocol list in a push keeps the stored protocols; an answer to our ask always
  // replaces them.
  if (!push || !info.protocols.empty()) store.set_protocols(peer, info.protocols);
  state.emit(IdentifyReceived{peer, connection, std::move(info)});
  return true;
}

// Reads one Identify message from `stream` within the stream time limit.
asio::awaitable<std::optional<IdentifyInfo>> read_info(State& state, Stream& stream,
                                                       std::string& why) {
  // The deadline lives until read_info returns, so it also covers the drain in finish.
  StreamDeadline deadline(state.executor, stream, state.config.stream_timeout);
  // A frame longer than kMaxIdentifyMessageBytes fails the read.
  FrameReader reader(kMaxIdentifyMessageBytes);
  error_code error;
  const auto frame = co_await reader.next(stream, error);
  if (!frame) {
    // A timeout takes precedence over the read error it causes; no error means the peer ended the
    // stream before a whole frame.
    why = deadline.expired() ? "timed out" : error ? error.message() : "the stream ended without a message";
    co_return std::nullopt;
  }
  std::size_t skipped = 0;
  auto info = decode_identify(*frame, skipped, why);
  if (info && skipped > 0) {
    LOG_DEBUG("identify: skipped {} addresses of {} that are not ours to read", skipped, stream.peer());
  }
  // Drains the stream only after a message decoded.
  if (info) co_await finish(stream);
  co_return info;
}

asio::awaitable<void> ask(std::shared_ptr<State> state, PeerId peer, ConnectionId connection) {
  // Holding the lock keeps the swarm alive across the awaits below.
  const auto swarm = state->swarm.lock();
  if (!swarm || state->stopped) co_return;
  error_code error;
  std::vector<std::string> protocols{std::string(kIdentifyProtocol)};
  Stream stream = co_await swarm->open_stream(peer, connection, std::move(protocols), error);
  // on_stop may have run during the await, so `stopped` is checked again before anything is
  // emitted.
  if (state->stopped) co_return;
  if (error) {
    // The connection closing under the ask is no failure of identify.
    if (error != StreamErrc::no_connection && error != StreamErrc::connection_closed) {
      state->emit(IdentifyError{peer, connection, "ask: " + error.message()});
    }
    co_return;
  }
  stream.close();  // an ask carries nothing
  std::string why;
  auto info = co_await read_info(*state, stream, why);
  if (state->stopped) co_return;
  if (!info) {
    state->emit(IdentifyError{peer, connection, "ask: " + why});
    co_return;
  }
  accept(*state, *swarm, peer, connection, std::move(*info), false);
}

// The link is looked up again after every ask, because ConnectionClosed may erase it during the
// await; the timer is used only after that check.
asio::awaitable<void> ask_loop(std::shared_ptr<State> state, PeerId peer, ConnectionId connection) {
  for (;;) {
    co_await ask(state, peer, connection);
    const auto it = state->links.find(connection);
    if (state->stopped || it == state->links.end()) co_return;
    asio::steady_timer& timer = *it->second.timer;
    timer.expires_after(state->config.interval);
    error_code error;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // Cancelling the timer from ConnectionClosed or on_stop wakes the wait with an error and ends
    // the loop.
    if (error || state->stopped || !state->links.contains(connection)) co_return;
  }
}

asio::awaitable<void> answer(std::shared_ptr<State> state, Stream stream) {
  const auto swarm = state->swarm.lock();
  if (!swarm) co_return;
  const PeerId peer = stream.peer();
  const ConnectionId connection = stream.connection_id();
  const auto message =
      encode_identify(local_info(*swarm, state->config, remote_address_of(*swarm, peer, connection)));
  std::vector<std::uint8_t> frame;
  // append_frame puts the message behind its length prefix.
  append_frame(frame, message);
  StreamDeadline deadline(state->executor, stream, state->config.stream_timeout);
  error_code error;
  co_await stream.write(frame, error);
  // Drains only when our write went through.
  if (!error) co_await finish(stream);
  if (state->stopped) co_return;
  if (error) {
    state->emit(IdentifyError{peer, connection, "answer: " + error.message()});
  } else {
    state->emit(IdentifySent{peer, connection});
  }
}

// Reads before locking the swarm, so a swarm that is gone by then drops the message without an
// event.
asio::awaitable<void> take_push(std::shared_ptr<State> state, Stream stream) {
  const PeerId peer = stream.peer();
  const ConnectionId connection = stream.connection_id();
  std::string why;
  auto info = co_await read_info(*state, stream, why);
  const auto swarm = state->swarm.lock();
  if (!swarm || state->stopped) co_return;
  if (!info) {
    state->emit(IdentifyError{peer, connection, "push from the peer: " + why});
    co_return;
  }
  accept(*state, *swarm, peer, connection, std::move(*info), true);
}

asio::awaitable<void> push(std::shared_ptr<State> state, PeerId peer) {
  const auto swarm = state->swarm.lock();
  if (!swarm || state->stopped) co_return;
  error_code error;
  std::vector<std::string> protocols{std::string(kIdentifyPushProtocol)};
  // Opens on any connection to the peer; errors before a stream exists are reported with
  // connection 0.
  Stream stream = co_await swarm->open_stream(peer, std::move(protocols), error);
  if (state->stopped) co_return;
  if (error) {
    if (error != StreamErrc::no_connection && error != StreamErrc::connection_closed) {
      state->emit(IdentifyError{peer, 0, "push: " + error.message()});
    }
    co_return;
  }
  // Taken from the stream so the observed address matches the connection actually used.
  const ConnectionId connection = stream.connection_id();
  std::vector<std::uint8_t> frame;
  append_frame(frame, encode_identify(local_info(*swarm, state->config,
                                                 remote_address_of(*swarm, peer, connection))));
  StreamDeadline deadline(state->executor, stream, state->config.stream_timeout);
  co_await stream.write(frame, error);
  if (!error) co_await finish(stream);
  if (state->stopped) co_return;
  if (error) {
    state->emit(IdentifyError{peer, connection, "push: " + error.message()});
  } else {
    state->emit(IdentifyPushed{peer, connection});
  }
}

// Asks on `connection` now and every `interval` after, until it closes.
void start_asking(const std::shared_ptr<State>& state, ConnectionId connection, State::Link& link) {
  // The timer needs the executor, which is set only in on_start, so links recorded earlier start
  // asking there.
  link.timer = std::make_unique<asio::steady_timer>(state->executor);
  platform::spawn(state->executor, ask_loop(state, link.peer, connection));
}

// Our addresses changed: push once to every connected peer that takes pushes, after the
// events of this change (a listener reports all its addresses at once) have come in.
void schedule_push(const std::shared_ptr<State>& state) {
  // push_scheduled stays set until the posted task runs, so several address events in a row lead
  // to one round of pushes.
  if (!state->started || state->stopped || !state->config.push_listen_addr_updates ||
      state->push_scheduled) {
    return;
  }
  state->push_scheduled = true;
  asio::post(state->executor, [state] {
    // Cleared before pushing, so a change arriving later schedules a new round.
    state->push_scheduled = false;
    const auto swarm = state->swarm.lock();
    if (!swarm || state->stopped) return;
    for (const auto& peer : swarm->connected_peers()) {
      // Pushes only to peers whose stored protocols include the push protocol, as filled in by
      // accept.
      if (swarm->peer_store().supports(peer, kIdentifyPushProtocol)) {
        platform::spawn(state->executor, push(state, peer));
      }
    }
  });
}

}  // namespace

Identify::Identify(IdentifyConfig config, EventHandler on_event) : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->on_event = std::move(on_event);
}

Identify::~Identify() = default;

std::vector<std::string> Identify::inbound_protocols() const {
  return {std::string(kIdentifyProtocol), std::string(kIdentifyPushProtocol)};
}

void Identify::on_start(Swarm& swarm) {
  // A weak pointer, so tasks do not keep the swarm alive; each locks it while it runs.
  state_->swarm = swarm.weak_from_this();
  state_->executor = swarm.executor();
  state_->started = true;
  // Connections made before the start are asked now.
  for (auto& [connection, link] : state_->links) start_asking(state_, connection, link);
}

void Identify::on_swarm_event(const SwarmEvent& event) {
  if (const auto* e = std::get_if<ConnectionEstablished>(&event)) {
    // A second ConnectionEstablished for the same id starts no second loop. Before start, the link
    // is recorded without a timer and asked in on_start.
    auto [it, added] = state_->links.try_emplace(e->connection, State::Link{e->peer, nullptr});
    if (added && state_->started && !state_->stopped) start_asking(state_, e->connection, it->second);
  } else if (const auto* e = std::get_if<ConnectionClosed>(&event)) {
    if (const auto it = state_->links.find(e->connection); it != state_->links.end()) {
      // Cancelling wakes the ask_loop, which then finds the link gone and ends.
      if (it->second.timer) it->second.timer->cancel();
      state_->links.erase(it);
    }
  } else if (std::holds_alternative<NewListenAddr>(event) ||
             std::holds_alternative<ExpiredListenAddr>(event) ||
             std::holds_alternative<ExternalAddrConfirmed>(event)) {
    schedule_push(state_);
  }
}

void Identify::on_inbound_stream(Stream stream) {
  // Streams arriving before start or after stop are dropped.
  if (!state_->started || state_->stopped) return;
  if (stream.protocol() == kIdentifyProtocol) {
    platform::spawn(state_->executor, answer(state_, std::move(stream)));
  } else {
    platform::spawn(state_->executor, take_push(state_, std::move(stream)));
  }
}

void Identify::on_stop() {
  // Set first so every task that resumes afterwards sees it; the timers are then cancelled and the
  // links cleared, ending all ask loops.
  state_->stopped = true;
  for (auto& [connection, link] : state_->links) {
    if (link.timer) link.timer->cancel();
  }
  state_->links.clear();
}

}  // namespace networking::libp2p
