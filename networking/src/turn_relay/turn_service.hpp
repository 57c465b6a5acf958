// The relay's protocol: what a STUN or TURN message from a client, or a datagram from a peer,
// makes the relay do. No socket of its own and no clock: the receive loops (serving.cpp) pass
// every message in with the instant they read it, and the service answers, relays through the
// allocations' relay sockets and sends to clients through their links.
//
// One service per running relay; every call runs on the relay's strand. The tables it shares
// with TurnRelayServer (allocations, rate limits, counters) are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "networking/turn_relay/server.hpp"
#include "networking/turn_relay/stun_message.hpp"

namespace networking::turn_relay {

// What the service needs of the serving side beyond the server's settings.
struct TurnServiceOptions {
  // Relay sockets bind here.
  boost::asio::ip::address relay_ip;
  // The address relayed addresses name (the public one behind a NAT, else relay_ip).
  boost::asio::ip::address relayed_ip;
  bool allow_loopback_peers = false;
  std::uint64_t rate_limit_count = 20000;
  SteadyClock::duration rate_limit_window = std::chrono::seconds(1);
  SteadyClock::duration nonce_period = std::chrono::minutes(10);
};

// Opens, binds and starts reading the relay socket of a new allocation at `at`; an error
// (the port is taken) makes the service try the next port.
using RelaySocketOpener = std::function<std::shared_ptr<boost::asio::ip::udp::socket>(
    const boost::asio::ip::udp::endpoint& at, const std::string& allocation_key,
    boost::system::error_code& error)>;

// A message from a client, with where it came from.
struct ClientMessage {
  // Gives the link back to the client; called only when an allocation is made, so a datagram
  // costs no link of its own.
  std::function<std::shared_ptr<ClientLink>()> link;
  bool tcp = false;
  // The client's address and the relay's address it reached (the 5-tuple with the transport).
  boost::asio::ip::udp::endpoint client;
  boost::asio::ip::udp::endpoint server;
  std::string_view bytes;
  SteadyClock::time_point now;
};

// Allocation lifetimes: the default is the configured one (setting_c), capped at the maximum.
inline constexpr std::uint64_t kMaxAllocationLifetimeSecs = 3600;
inline constexpr auto kPermissionLifetime = std::chrono::seconds(300);
inline constexpr auto kChannelLifetime = std::chrono::seconds(600);
// At most this many peer addresses and channels per allocation, so one client's allocation
// stays small.
inline constexpr std::size_t kMaxPermissionsPerAllocation = 64;
inline constexpr std::size_t kMaxChannelsPerAllocation = 64;

class TurnService {
 public:
  TurnService(TurnRelayServer server, TurnServiceOptions options, RelaySocketOpener opener);

  // Counts the message against its client's rate limit, then answers it: a STUN request gets
  // its response (returned, for the caller to send on the link), a Send indication or a
  // ChannelData is relayed to its peer. Messages that are not STUN or ChannelData, responses,
  // messages over the limit and ones with a bad FINGERPRINT get nothing.
  std::optional<std::string> handle_stun_turn_message(const ClientMessage& message);

  // A datagram a peer sent to an allocation's relay address: passed to the client as
  // ChannelData when a channel is bound to the peer, else as a Data indication, when the peer
  // has a permission and the allocation is within its bandwidth; otherwise dropped and counted.
  // False when the allocation is gone (its reader can stop).
  bool handle_peer_datagram(const std::string& allocation_key,
                            const boost::asio::ip::udp::endpoint& peer, std::string_view data,
                            SteadyClock::time_point now);

  // Deletes the allocation of a 5-tuple whose TCP connection closed.
  void remove_allocation(const std::string& allocation_key);

  // Expired allocations, stale rate-limit entries and the nonce's period.
  void housekeeping(SteadyClock::time_point now);

  // The allocation key of a 5-tuple: "udp 192.0.2.1:5000 198.51.100.1:3478".
  static std::string allocation_key(bool tcp, const boost::asio::ip::udp::endpoint& client,
                                    const boost::asio::ip::udp::endpoint& server);

  const TurnRelayServer& server() const noexcept { return server_; }

 private:
  struct Authenticated {
    std::string username;
    std::array<std::uint8_t, 16> key;
    bool sha256 = false;
  };
  struct Request {
    const ClientMessage& in;
    const StunMessage& message;
    std::string key;  // the allocation key of the 5-tuple
  };

  std::optional<std::string> handle_request(const ClientMessage& in, const StunMessage& message);
  std::string handle_binding_request(const ClientMessage& in, const StunMessage& message);
  std::optional<Authenticated> authenticate(const ClientMessage& in, const StunMessage& message,
                                            std::string& reply);
  std::string handle_allocate_request(const Request& request, const Authenticated& auth);
  std::string handle_refresh(const Request& request, const Authenticated& auth);
  std::string handle_create_permission(const Request& request, const Authenticated& auth);
  std::string handle_channel_bind(const Request& request, const Authenticated& auth);
  void handle_send_indication(const ClientMessage& in, const StunMessage& message);
  void handle_channel_data(const ClientMessage& in);

  // Relays `data` to `peer` through the allocation, when the peer has a permission and the
  // allocation is within its bandwidth; the allocation must be locked by the caller.
  void relay_to_peer(TurnAllocation& allocation, const boost::asio::ip::udp::endpoint& peer,
                     std::string_view data, SteadyClock::time_point now);
  // Whether the relay may send to the address at all (the peer policy), and to this port of it.
  bool peer_address_allowed(const boost::asio::ip::address& address) const;
  bool peer_endpoint_allowed(const boost::asio::ip::udp::endpoint& peer) const;
  bool within_bandwidth(TurnAllocation& allocation, std::size_t size, SteadyClock::time_point now) const;
  // The lifetime granted for a requested one.
  std::uint64_t granted_lifetime(const StunMessage& message) const;
  std::size_t live_allocations_of(const std::string& owner);

  std::string error_response(const StunMessage& message, StunError code,
                             const Authenticated* auth = nullptr);
  std::string success_response(const StunMessage& message, const Authenticated& auth,
                               const std::function<void(StunBuilder&)>& attributes);

  TurnRelayServer server_;
  TurnServiceOptions options_;
  RelaySocketOpener opener_;
  std::vector<boost::asio::ip::address> own_addresses_;
  // Relay port to the allocation key bound there; entries of allocations gone are pruned.
  std::unordered_map<std::uint16_t, std::string> relay_ports_;
  // Username to the keys of its allocations; gone ones pruned when counted.
  std::unordered_map<std::string, std::vector<std::string>> owners_;
  SteadyClock::time_point nonce_made_{};
  bool nonce_clock_started_ = false;
};

}  // namespace networking::turn_relay
