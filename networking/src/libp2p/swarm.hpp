// The swarm: owns the listeners and connections of one overlay identity, upgrades them, keys
// them by the authenticated peer id, routes inbound streams to its members by protocol and
// reports what happens as events.
//
// Its state lives on one strand (executor()); each connection has a strand of its own.
// Members and the owner's event handler are called on the swarm strand. Functions marked
// "any thread" may be called from anywhere; the others only on the swarm strand.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/result.hpp>

#include "networking/libp2p/behaviour.hpp"
#include "networking/libp2p/connection.hpp"
#include "networking/libp2p/keys.hpp"
#include "networking/libp2p/noise.hpp"
#include "networking/libp2p/peer_store.hpp"
#include "networking/libp2p/swarm_event.hpp"

namespace platform {
class Waiter;
}

namespace networking::libp2p {

struct SwarmConfig {
  ConnectionConfig connection;
  PeerStoreLimits peer_store;
};

class Swarm final : public std::enable_shared_from_this<Swarm>, public ConnectionOwner {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using EventHandler = std::function<void(const SwarmEvent&)>;

  // `members` in the order every notification reaches them; `on_event` sees each event
  // after them. One Noise static key is made here for all handshakes and signed once.
  static std::shared_ptr<Swarm> create(const boost::asio::any_io_executor& executor,
                                       Keypair identity, std::vector<Behaviour*> members,
                                       SwarmConfig config = {}, EventHandler on_event = {});
  ~Swarm();

  // Any thread.
  const PeerId& local_peer_id() const noexcept { return identity_->keypair.peer_id(); }
  const Keypair& identity() const noexcept { return identity_->keypair; }
  const Strand& executor() const noexcept { return strand_; }
  // The protocols the members answer, in member order.
  const std::vector<std::string>& supported_protocols() const noexcept { return *protocols_; }

  // Any thread: hands on_start to the members.
  void start();
  // Closes listeners and connections, ends dials and hands on_stop to the members, on the
  // swarm strand; completes on the caller's executor once the connections have ended. From
  // then on the swarm calls no member and no event handler, so they may go away; nothing
  // starts again.
  boost::asio::awaitable<void> stop();

  // Any thread: binds a TCP listener now (ip4 or ip6 with tcp; port 0 picks one) and reports
  // its addresses as NewListenAddr events; the error text when it cannot be bound.
  boost::system::result<ListenerId, std::string> listen(const Multiaddr& address);
  // Any thread: starts a dial of ip4 or ip6 with tcp and an optional /p2p/<id>, which the
  // remote must then prove; the outcome comes as ConnectionEstablished or
  // OutgoingConnectionError. No DNS is resolved: any other address fails here, as does our
  // own peer id.
  boost::system::result<ConnectionId, DialError> dial(const Multiaddr& address);
  // Dials `peer` with the addresses of the peer store and the members, one after another.
  boost::system::result<ConnectionId, DialError> dial(const PeerId& peer);

  // Any executor: a stream to `peer` that agreed on the first of `protocols` the peer
  // supports, over a connection there is or a dial by peer id.
  boost::asio::awaitable<Stream> open_stream(PeerId peer, std::vector<std::string> protocols,
                                             boost::system::error_code& error);
  // The same on one given connection to `peer`; StreamErrc::no_connection once it is closed.
  // For protocols whose exchange concerns the connection itself (identify's observed address).
  boost::asio::awaitable<Stream> open_stream(PeerId peer, ConnectionId connection,
                                             std::vector<std::string> protocols,
                                             boost::system::error_code& error);

  void add_external_address(const Multiaddr& address);
  const std::vector<Multiaddr>& external_addresses() const noexcept { return external_addresses_; }
  const std::vector<Multiaddr>& listen_addresses() const noexcept { return listen_addresses_; }
  PeerStore& peer_store() noexcept { return peer_store_; }
  bool is_connected(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  std::vector<ConnectionInfo> connections_to(const PeerId& peer) const;
  // Closes every connection to `peer`.
  void disconnect(const PeerId& peer);

 private:
  struct Listener;
  struct Established {
    std::shared_ptr<Connection> connection;
    ConnectedPoint endpoint;
  };
  struct ConnectWaiter {
    platform::Waiter* waiter;
    std::shared_ptr<Connection>* connection;
    boost::system::error_code* error;
  };
  struct Attempt {
    std::shared_ptr<Connection> connection;  // set on success
    std::string error;
  };

  Swarm(const boost::asio::any_io_executor& executor, Keypair identity,
        std::vector<Behaviour*> members, SwarmConfig config, EventHandler on_event);

  void emit(const SwarmEvent& event);
  void stop_now();
  // No connection is left and none is being upgraded.
  bool drained() const noexcept;
  // Ends the waits of stop() once drained().
  void wake_stop_if_drained();
  // These hold `self` in their frames, so the swarm outlives them.
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<Swarm> self,
                                                  std::shared_ptr<Listener> listener);
  static boost::asio::awaitable<void> run_inbound(std::shared_ptr<Swarm> self, ConnectionId id,
                                                  boost::asio::ip::tcp::socket socket,
                                                  Multiaddr local, Multiaddr remote);
  boost::asio::awaitable<Attempt> connect(ConnectionId id, boost::asio::ip::tcp::endpoint endpoint,
                                          std::optional<PeerId> expected);
  static boost::asio::awaitable<void> run_dial(std::shared_ptr<Swarm> self, ConnectionId id,
                                               Multiaddr address, std::optional<PeerId> expected);
  static boost::asio::awaitable<void> run_peer_dial(std::shared_ptr<Swarm> self, ConnectionId id,
                                                    PeerId peer, std::vector<Multiaddr> addresses);
  // Adds an upgraded connection; false (closing it) when the swarm stopped or it is us.
  bool establish(const std::shared_ptr<Connection>& connection, ConnectedPoint endpoint,
                 std::string& refusal);
  void find_or_dial(const PeerId& peer, const ConnectWaiter& waiter);
  void finish_connect_waiters(const PeerId& peer, const std::shared_ptr<Connection>& connection);
  std::vector<Multiaddr> dial_addresses(const PeerId& peer);

  // ConnectionOwner, on the connection's strand.
  void on_inbound_stream(const std::shared_ptr<Connection>& connection, Stream stream) override;
  void on_connection_closed(const std::shared_ptr<Connection>& connection,
                            const std::string& cause) override;

  boost::asio::any_io_executor base_;
  Strand strand_;
  std::shared_ptr<const noise::LocalIdentity> identity_;
  std::vector<Behaviour*> members_;
  SwarmConfig config_;
  EventHandler on_event_;
  std::shared_ptr<const std::vector<std::string>> protocols_;
  std::unordered_map<std::string, Behaviour*> protocol_owner_;

  std::atomic<std::uint64_t> next_connection_id_{1};
  std::atomic<std::uint64_t> next_listener_id_{1};

  // Swarm strand state.
  bool started_ = false;
  bool stopped_ = false;
  std::vector<boost::asio::steady_timer*> stop_waiters_;  // calls of stop() waiting for drained()
  std::unordered_map<ListenerId, std::shared_ptr<Listener>> listeners_;
  std::vector<Multiaddr> listen_addresses_;
  std::vector<Multiaddr> external_addresses_;
  std::unordered_map<PeerId, std::vector<Established>> connections_;
  std::unordered_map<ConnectionId, std::shared_ptr<Connection>> upgrading_;
  std::unordered_map<PeerId, std::vector<ConnectWaiter>> connect_waiters_;
  std::unordered_map<PeerId, ConnectionId> peer_dials_;
  PeerStore peer_store_;
};

}  // namespace networking::libp2p
