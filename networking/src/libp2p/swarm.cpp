/*
 * Runs the swarm: listeners, dials, inbound upgrades and the established connections per peer,
 * with events delivered to each behaviour and then to on_event_. Swarm state is used on strand_:
 * the address dial, listen, start and the stream openers post there, and the coroutines are
 * spawned there. Each connection gets its own strand made from base_; its upgrade runs there
 * through co_spawn and the result comes back to strand_. A connection sits in upgrading_ during
 * its handshake, moves to connections_ through establish(), and leaves through
 * on_connection_closed(). Callers of open_stream wait in connect_waiters_ until a dial for their
 * peer ends; stop() closes everything and waits until drained or the upgrade timeout passes.
 */
#include "networking/libp2p/swarm.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "networking/libp2p/tcp_transport.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/waiter.hpp"

namespace networking::libp2p {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
inline constexpr std::string_view kLogTarget = "networking::libp2p";
}  // namespace

// One listening socket and the addresses it announced, shared by its accept loop and listeners_.
struct Swarm::Listener {
  Listener(ListenerId id, tcp::acceptor acceptor) : id(id), acceptor(std::move(acceptor)) {}
  ListenerId id;
  tcp::acceptor acceptor;
  std::vector<Multiaddr> addresses;
};

std::shared_ptr<Swarm> Swarm::create(const asio::any_io_executor& executor, Keypair identity,
                                     std::vector<Behaviour*> members, SwarmConfig config,
                                     EventHandler on_event) {
  // The swarm is always held by a shared_ptr, since its members rely on shared_from_this and
  // weak_from_this.
  return std::shared_ptr<Swarm>(
      new Swarm(executor, std::move(identity), std::move(members), config, std::move(on_event)));
}

Swarm::Swarm(const asio::any_io_executor& executor, Keypair identity,
             std::vector<Behaviour*> members, SwarmConfig config, EventHandler on_event)
    : base_(executor),
      strand_(asio::make_strand(executor)),
      identity_(std::make_shared<const noise::LocalIdentity>(std::move(identity))),
      members_(std::move(members)),
      config_(config),
      on_event_(std::move(on_event)),
      peer_store_(config.peer_store) {
  // The first member naming a protocol owns it; later duplicates are left out of both the map and
  // the list handed to each connection.
  auto protocols = std::make_shared<std::vector<std::string>>();
  for (Behaviour* member : members_) {
    for (auto& protocol : member->inbound_protocols()) {
      if (protocol_owner_.emplace(protocol, member).second) protocols->push_back(std::move(protocol));
    }
  }
  // Kept behind a shared_ptr so each posted start of a connection copies a pointer, not the list.
  protocols_ = std::move(protocols);
}

Swarm::~Swarm() = default;

void Swarm::emit(const SwarmEvent& event) {
  LOG_DEBUG("{}", debug_string(event));
  // Events are still logged after stop but no longer delivered.
  if (stopped_) return;
  for (Behaviour* member : members_) member->on_swarm_event(event);
  if (on_event_) on_event_(event);
}

void Swarm::start() {
  asio::post(strand_, [self = shared_from_this()] {
    // start runs the behaviours' on_start once, and never after stop.
    if (self->started_ || self->stopped_) return;
    self->started_ = true;
    for (Behaviour* member : self->members_) member->on_start(*self);
  });
}

asio::awaitable<void> Swarm::stop() {
  // g++ 12 destroys temporaries of a co_await expression twice: every object with a
  // destructor is named before it is awaited.
  auto body = [self = shared_from_this()]() -> asio::awaitable<void> {
    self->stop_now();
    // Until every connection has ended (each says so through on_connection_closed) and every
    // upgrade has given up, so that nothing of the swarm is left waiting when the caller goes
    // on; a connection that cannot end within its upgrade limit is not waited for.
    asio::steady_timer until(self->strand_);
    // The timer is both deadline and wakeup: wake_stop_if_drained cancels it, ending the wait
    // early, and the loop rechecks drained() against the unchanged expiry. Example: with a 10 s
    // limit and the last connection closing after 2 s, the cancel wakes the loop and it exits.
    until.expires_after(self->config_.connection.upgrade_timeout);
    // Registered so wake_stop_if_drained can cancel it; erased before the timer is destroyed.
    self->stop_waiters_.push_back(&until);
    while (!self->drained() && until.expiry() > std::chrono::steady_clock::now()) {
      error_code ignored;
      co_await until.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    std::erase(self->stop_waiters_, &until);
  };
  // Runs on strand_, so stop_now and the drained checks use swarm state on its strand whatever
  // executor the caller is on.
  auto on_strand = asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
  co_await std::move(on_strand);
}

bool Swarm::drained() const noexcept { return connections_.empty() && upgrading_.empty(); }

void Swarm::wake_stop_if_drained() {
  if (!drained()) return;
  for (asio::steady_timer* waiter : stop_waiters_) waiter->cancel();
}

void Swarm::stop_now() {
  if (stopped_) return;
  // Behaviours hear on_stop before stopped_ is set, so events emitted during on_stop are still
  // delivered.
  for (Behaviour* member : members_) member->on_stop();
  stopped_ = true;
  for (auto& [id, listener] : listeners_) {
    error_code ignored;
    // A closed acceptor ends its accept loop, which then removes the listener.
    listener->acceptor.close(ignored);
  }
  for (auto& [peer, list] : connections_) {
    for (auto& entry : list) entry.connection->close();
  }
  // Upgrades are aborted, not closed; their coroutines then remove them from upgrading_.
  for (auto& [id, connection] : upgrading_) connection->abort();
  for (auto& [peer, waiters] : connect_waiters_) {
    for (const auto& waiter : waiters) {
      *waiter.error = StreamErrc::no_connection;
      waiter.waiter->wake();
    }
  }
  // Cleared after waking so a later finish_connect_waiters finds nobody to wake twice.
  connect_waiters_.clear();
}

// ---- listening -----------------------------------------------------------------------------

boost::system::result<ListenerId, std::string> Swarm::listen(const Multiaddr& address) {
  const auto endpoint = address.tcp_endpoint();
  // Only TCP over ip4 or ip6 without a peer id can be listened on.
  if (!endpoint || address.peer_id()) {
    return fmt::format("cannot listen on {}: only ip4 or ip6 with tcp is supported", address);
  }
  error_code error;
  // The acceptor lives on strand_, so accept completions run there.
  tcp::acceptor acceptor = platform::listen_tcp(strand_, *endpoint, error, kListenBacklog);
  if (error) return fmt::format("cannot listen on {}: {}", address, error.message());
  const tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error) return fmt::format("cannot listen on {}: {}", address, error.message());
  // The id is returned before the listener is registered; a stop that comes in between makes the
  // posted step close the acceptor instead.
  const ListenerId id = next_listener_id_++;
  auto listener = std::make_shared<Listener>(id, std::move(acceptor));
  // Built from the bound endpoint, so a requested port 0 shows as the port actually assigned.
  listener->addresses = libp2p::listen_addresses(bound);
  asio::post(strand_, [self = shared_from_this(), listener] {
    if (self->stopped_) {
      error_code ignored;
      listener->acceptor.close(ignored);
      return;
    }
    self->listeners_.emplace(listener->id, listener);
    for (const auto& a : listener->addresses) {
      self->listen_addresses_.push_back(a);
      self->emit(NewListenAddr{listener->id, a});
    }
    platform::spawn(self->strand_, accept_loop(self, listener));
  });
  return id;
}

asio::awaitable<void> Swarm::accept_loop(std::shared_ptr<Swarm> self,
                                         std::shared_ptr<Listener> listener) {
  asio::steady_timer pause(self->strand_);
  for (;;) {
    // Each accepted socket gets a fresh strand from base_, which becomes its connection's strand
    // in run_inbound.
    auto connection_strand = asio::make_strand(self->base_);
    tcp::socket socket(connection_strand);
    error_code error;
    co_await listener->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
    // Checked before the error, so a closed acceptor ends the loop without a ListenerError.
    if (self->stopped_ || !listener->acceptor.is_open()) break;
    if (error) {
      // An error concerning only the one incoming connection: accept the next.
      if (platform::accept_error_concerns_one_connection(error)) continue;
      self->emit(ListenerError{listener->id, error.message()});
      // Out of descriptors or memory: give the process a moment before the next accept.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    error_code ignored;
    const Multiaddr local = Multiaddr::from_tcp_endpoint(socket.local_endpoint(ignored));
    const Multiaddr remote = Multiaddr::from_tcp_endpoint(socket.remote_endpoint(ignored));
    // Inbound connections and dials take ids from the same counter.
    const ConnectionId id = self->next_connection_id_++;
    self->emit(IncomingConnection{id, local, remote});
    platform::spawn(self->strand_, run_inbound(self, id, std::move(socket), local, remote));
  }
  // The loop has ended: the listener and each of its addresses are withdrawn, each with an event.
  self->listeners_.erase(listener->id);
  for (const auto& a : listener->addresses) {
    std::erase(self->listen_addresses_, a);
    self->emit(ExpiredListenAddr{listener->id, a});
  }
  self->emit(ListenerClosed{listener->id, listener->addresses, self->stopped_ ? "stopped" : "closed"});
}

asio::awaitable<void> Swarm::run_inbound(std::shared_ptr<Swarm> self, ConnectionId id,
                                         tcp::socket socket, Multiaddr local, Multiaddr remote) {
  const auto connection_strand = socket.get_executor();
  auto connection = std::make_shared<Connection>(
      Connection::Strand(connection_strand), std::make_unique<TcpByteStream>(std::move(socket)), id,
      false, local, remote, self->identity_, self->config_.connection);
  // In upgrading_ until the upgrade ends, so stop_now can abort it and stop() waits for it.
  self->upgrading_.emplace(id, connection);
  // The upgrade runs on the connection's strand under its deadline; an empty result means success,
  // otherwise it is the reason for failure.
  auto body = [connection]() -> asio::awaitable<std::string> {
    connection->start_deadline();
    std::string why = co_await connection->upgrade(std::nullopt);
    co_return why;
  };
  auto on_strand = asio::co_spawn(connection->strand(), std::move(body), asio::use_awaitable);
  std::string why;
  why = co_await std::move(on_strand);
  // Removed before establish, so a stop waiting on this upgrade wakes once the handshake is over.
  self->upgrading_.erase(id);
  self->wake_stop_if_drained();
  // Starts as the upgrade's reason; establish fills it in if it refuses the connection.
  std::string refusal = why;
  if (why.empty() && self->establish(connection, ConnectedPoint{false, remote, local}, refusal)) co_return;
  self->emit(IncomingConnectionError{id, local, remote, refusal});
}

// ---- dialing -------------------------------------------------------------------------------

boost::system::result<ConnectionId, DialError> Swarm::dial(const Multiaddr& address) {
  const auto endpoint = address.tcp_endpoint();
  // Dials by address are not merged: each call makes a new connection attempt.
  if (!endpoint) return DialError{DialError::Kind::unsupported_address, address.to_string()};
  const auto expected = address.peer_id();
  // A dial to ourselves is refused up front only when the address names a peer id; otherwise
  // establish refuses it after the handshake.
  if (expected && *expected == local_peer_id()) {
    return DialError{DialError::Kind::local_peer_id, address.to_string()};
  }
  // The id is returned before the dial starts; if the swarm stopped by the time the posted step
  // runs, nothing is emitted for it.
  const ConnectionId id = next_connection_id_++;
  asio::post(strand_, [self = shared_from_this(), id, address, expected] {
    if (self->stopped_) return;
    self->emit(Dialing{expected, id});
    platform::spawn(self->strand_, run_dial(self, id, address, expected));
  });
  return id;
}

boost::system::result<ConnectionId, DialError> Swarm::dial(const PeerId& peer) {
  // Unlike the address overload, this one works on swarm state without posting; find_or_dial calls
  // it from strand_.
  if (peer == local_peer_id()) return DialError{DialError::Kind::local_peer_id, peer.to_base58()};
  if (stopped_) return DialError{DialError::Kind::aborted, {}};
  // A dial to this peer is already running: its id is returned and no second dial starts.
  if (const auto it = peer_dials_.find(peer); it != peer_dials_.end()) return it->second;
  std::vector<Multiaddr> addresses = dial_addresses(peer);
  if (addresses.empty()) return DialError{DialError::Kind::no_addresses, peer.to_base58()};
  const ConnectionId id = next_connection_id_++;
  // Registered before the dial is spawned so later calls join it; run_peer_dial erases it on each
  // way out.
  peer_dials_.emplace(peer, id);
  emit(Dialing{peer, id});
  platform::spawn(strand_, run_peer_dial(shared_from_this(), id, peer, std::move(addresses)));
  return id;
}

// Candidates come from the peer store and then from each behaviour; addresses naming another peer
// or lacking a TCP endpoint are dropped, any peer id is stripped, and duplicates keep their first
// position, so the same TCP address with and without this peer's id yields one entry.
std::vector<Multiaddr> Swarm::dial_addresses(const PeerId& peer) {
  std::vector<Multiaddr> out;
  auto add = [&](const Multiaddr& address) {
    const auto named = address.peer_id();
    if (named && *named != peer) return;
    const Multiaddr plain = address.without_peer_id();
    if (!plain.tcp_endpoint()) return;
    if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(plain);
  };
  for (const auto& address : peer_store_.addresses(peer)) add(address);
  for (Behaviour* member : members_) {
    for (const auto& address : member->addresses_of_peer(peer)) add(address);
  }
  return out;
}

// One TCP connect plus upgrade on a fresh strand; the attempt carries the connection only when the
// error text is empty.
asio::awaitable<Swarm::Attempt> Swarm::connect(ConnectionId id, tcp::endpoint endpoint,
                                               std::optional<PeerId> expected) {
  auto connection_strand = asio::make_strand(base_);
  auto stream = std::make_unique<TcpByteStream>(tcp::socket(connection_strand));
  // Kept raw because the unique_ptr moves into the Connection, which the body holds alive while
  // using it.
  TcpByteStream* tcp_stream = stream.get();
  auto connection = std::make_shared<Connection>(
      Connection::Strand(connection_strand), std::move(stream), id, true, Multiaddr(),
      Multiaddr::from_tcp_endpoint(endpoint), identity_, config_.connection);
  upgrading_.emplace(id, connection);
  auto body = [connection, tcp_stream, endpoint, expected]() -> asio::awaitable<std::string> {
    // The deadline starts before the connect, so it bounds the TCP connect too; timed_out() tells
    // a deadline abort from other connect errors.
    connection->start_deadline();
    error_code error;
    co_await tcp_stream->socket().async_connect(endpoint,
                                                asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (connection->timed_out()) co_return "connect timed out";
      co_return "connect: " + error.message();
    }
    connection->set_local_address(
        Multiaddr::from_tcp_endpoint(tcp_stream->socket().local_endpoint(error)));
    std::string why = co_await connection->upgrade(expected);
    co_return why;
  };
  auto on_strand = asio::co_spawn(connection->strand(), std::move(body), asio::use_awaitable);
  Attempt attempt;
  attempt.error = co_await std::move(on_strand);
  // Removed before the caller tries establish, as in run_inbound.
  upgrading_.erase(id);
  wake_stop_if_drained();
  if (attempt.error.empty()) attempt.connection = std::move(connection);
  co_return attempt;
}

asio::awaitable<void> Swarm::run_dial(std::shared_ptr<Swarm> self, ConnectionId id,
                                      Multiaddr address, std::optional<PeerId> expected) {
  Attempt attempt;
  // The dial's id becomes the connection's id, so Dialing and ConnectionEstablished carry the same
  // id.
  attempt = co_await self->connect(id, *address.tcp_endpoint(), expected);
  // The connection's endpoint is recorded without the peer id.
  const Multiaddr plain = address.without_peer_id();
  if (attempt.connection &&
      self->establish(attempt.connection, ConnectedPoint{true, plain, {}}, attempt.error)) {
    co_return;
  }
  self->emit(OutgoingConnectionError{id, expected, attempt.error});
  // Waiters fail only when no other connection to the peer exists; one that does already handed
  // them its connection in establish.
  if (expected && !self->is_connected(*expected)) self->finish_connect_waiters(*expected, nullptr);
}

asio::awaitable<void> Swarm::run_peer_dial(std::shared_ptr<Swarm> self, ConnectionId id,
                                           PeerId peer, std::vector<Multiaddr> addresses) {
  std::vector<std::string> errors;
  // Addresses are tried one after another under the same id, stopping early on stop or once
  // another connection, inbound say, reached the peer.
  for (const auto& address : addresses) {
    if (self->stopped_ || self->is_connected(peer)) break;
    Attempt attempt;
    attempt = co_await self->connect(id, *address.tcp_endpoint(), peer);
    if (attempt.connection &&
        self->establish(attempt.connection, ConnectedPoint{true, address, {}}, attempt.error)) {
      self->peer_dials_.erase(peer);
      co_return;
    }
    // Each failure is kept as "address: reason"; they are joined with "; " for the error event.
    errors.push_back(fmt::format("{}: {}", address, attempt.error));
  }
  self->peer_dials_.erase(peer);
  // If another connection reached the peer, no error is emitted: its establish already served the
  // waiters.
  if (!self->is_connected(peer)) {
    self->emit(OutgoingConnectionError{id, peer, fmt::format("{}", fmt::join(errors, "; "))});
    self->finish_connect_waiters(peer, nullptr);
  }
}

bool Swarm::establish(const std::shared_ptr<Connection>& connection, ConnectedPoint endpoint,
                      std::string& refusal) {
  const ConnectionInfo& info = connection->info();
  // A connection finishing its upgrade after stop, or one to this node itself, is refused and
  // aborted.
  if (stopped_) {
    refusal = "the swarm stopped";
  } else if (info.peer == local_peer_id()) {
    refusal = "the peer is this node itself";
  }
  if (!refusal.empty()) {
    connection->abort();
    return false;
  }
  auto& list = connections_[info.peer];
  list.push_back({connection, endpoint});
  // Only addresses we dialed go to the peer store.
  if (endpoint.dialer) peer_store_.add_address(info.peer, endpoint.address);
  // The connection starts on its own strand; the owner is passed weak so the connection does not
  // keep the swarm alive.
  asio::post(connection->strand(), [connection, owner = weak_from_this(), protocols = protocols_] {
    connection->start(owner, protocols);
  });
  // The count includes this connection: 1 for the first to the peer.
  emit(ConnectionEstablished{info.peer, info.id, std::move(endpoint),
                             static_cast<std::uint32_t>(list.size())});
  finish_connect_waiters(info.peer, connection);
  return true;
}

void Swarm::on_connection_closed(const std::shared_ptr<Connection>& connection,
                                 const std::string& cause) {
  // A connection not listed in connections_ is ignored.
  asio::post(strand_, [self = shared_from_this(), connection, cause] {
    const ConnectionInfo& info = connection->info();
    const auto it = self->connections_.find(info.peer);
    if (it == self->connections_.end()) return;
    auto& list = it->second;
    const auto entry = std::find_if(list.begin(), list.end(),
                                    [&](const Established& e) { return e.connection == connection; });
    if (entry == list.end()) return;
    ConnectedPoint endpoint = std::move(entry->endpoint);
    list.erase(entry);
    const auto remaining = static_cast<std::uint32_t>(list.size());
    // A peer leaves the map with its last connection, so is_connected and connected_peers list
    // only connected peers.
    if (list.empty()) self->connections_.erase(it);
    self->emit(ConnectionClosed{info.peer, info.id, std::move(endpoint), remaining, cause});
    // This may be the last connection stop() is waiting for.
    self->wake_stop_if_drained();
  });
}

void Swarm::on_inbound_stream(const std::shared_ptr<Connection>&, Stream stream) {
  // Dropped when stopped or when no member owns the protocol; the handle's destructor then resets
  // the stream.
  asio::post(strand_, [self = shared_from_this(), stream = std::move(stream)]() mutable {
    if (self->stopped_) return;
    const auto it = self->protocol_owner_.find(stream.protocol());
    if (it != self->protocol_owner_.end()) it->second->on_inbound_stream(std::move(stream));
  });
}

// ---- streams -------------------------------------------------------------------------------

asio::awaitable<Stream> Swarm::open_stream(PeerId peer, std::vector<std::string> protocols,
                                           error_code& error) {
  error = {};
  auto self = shared_from_this();
  std::shared_ptr<Connection> connection;
  co_await platform::park([&](platform::Waiter* waiter) {
    asio::post(strand_, [&, self, waiter = platform::PostedWaiter(waiter)]() mutable {
      // find_or_dial fills `connection` or `error` and wakes the waiter, now or when a dial ends.
      self->find_or_dial(peer, {waiter.take(), &connection, &error});
    });
  });
  if (error) co_return Stream();
  // Protocol negotiation then happens on the connection itself.
  co_return co_await connection->open_stream(std::move(protocols), error);
}

asio::awaitable<Stream> Swarm::open_stream(PeerId peer, ConnectionId id,
                                           std::vector<std::string> protocols, error_code& error) {
  error = {};
  auto self = shared_from_this();
  std::shared_ptr<Connection> connection;
  co_await platform::park([&](platform::Waiter* waiter) {
    asio::post(strand_, [&, self, waiter = platform::PostedWaiter(waiter)]() mutable {
      if (const auto it = self->connections_.find(peer); it != self->connections_.end()) {
        for (const auto& entry : it->second) {
          if (entry.connection->info().id == id) connection = entry.connection;
        }
      }
      if (!connection) error = StreamErrc::no_connection;
      waiter.take()->wake();
    });
  });
  if (error) co_return Stream();
  co_return co_await connection->open_stream(std::move(protocols), error);
}

void Swarm::find_or_dial(const PeerId& peer, const ConnectWaiter& waiter) {
  // An existing connection is reused, the newest (last) of the peer's list.
  if (const auto it = connections_.find(peer); it != connections_.end() && !it->second.empty()) {
    *waiter.connection = it->second.back().connection;
    waiter.waiter->wake();
    return;
  }
  // No dial after stop or to this node: fail at once.
  if (stopped_ || peer == local_peer_id()) {
    *waiter.error = StreamErrc::no_connection;
    waiter.waiter->wake();
    return;
  }
  connect_waiters_[peer].push_back(waiter);
  // The waiter is queued first, so a dial that fails immediately fails it here; a running dial
  // finishes it later.
  if (!peer_dials_.contains(peer) && !dial(peer)) finish_connect_waiters(peer, nullptr);
}

void Swarm::finish_connect_waiters(const PeerId& peer, const std::shared_ptr<Connection>& connection) {
  const auto it = connect_waiters_.find(peer);
  if (it == connect_waiters_.end()) return;
  // Moved out and erased before any waiter is woken, so the map no longer holds them while they
  // are woken.
  const std::vector<ConnectWaiter> waiters = std::move(it->second);
  connect_waiters_.erase(it);
  for (const auto& waiter : waiters) {
    if (connection) {
      *waiter.connection = connection;
    } else {
      *waiter.error = StreamErrc::no_connection;
    }
    waiter.waiter->wake();
  }
}

// ---- state ---------------------------------------------------------------------------------

void Swarm::add_external_address(const Multiaddr& address) {
  // A known address is ignored, without an event.
  if (std::find(external_addresses_.begin(), external_addresses_.end(), address) !=
      external_addresses_.end()) {
    return;
  }
  external_addresses_.push_back(address);
  emit(ExternalAddrConfirmed{address});
}

bool Swarm::is_connected(const PeerId& peer) const {
  const auto it = connections_.find(peer);
  return it != connections_.end() && !it->second.empty();
}

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  // Entries are removed when their list empties, so each peer listed has a connection.
  for (const auto& [peer, list] : connections_) out.push_back(peer);
  return out;
}

std::vector<ConnectionInfo> Swarm::connections_to(const PeerId& peer) const {
  std::vector<ConnectionInfo> out;
  if (const auto it = connections_.find(peer); it != connections_.end()) {
    for (const auto& entry : it->second) out.push_back(entry.connection->info());
  }
  return out;
}

void Swarm::disconnect(const PeerId& peer) {
  if (const auto it = connections_.find(peer); it != connections_.end()) {
    // close() only asks; each connection leaves the list later through on_connection_closed.
    for (const auto& entry : it->second) entry.connection->close();
  }
}

}  // namespace networking::libp2p
