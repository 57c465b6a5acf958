// The TURN/STUN relay server object: its settings, credential key and the tables its serving
// side shares. It issues credentials and ICE descriptions and keeps the tables; start() runs the
// serving side (serving.cpp: sockets and receive loops; turn_service.hpp: the protocol), which
//  - counts each allocation it creates in stats()->active_allocations, keeps it in
//    allocations() with its expiry, and calls cleanup_expired_allocations every second or so;
//  - calls check_rate_limit on rate_limits() once per datagram or stream message, and removes
//    entries whose window has run out;
//  - accepts a TURN username only when verify_turn_credentials says so and the request's
//    MESSAGE-INTEGRITY checks out under the long-term credential mechanism (RFC 8489) with the
//    realm, the current nonce and credential_key().password(username).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "networking/turn_relay/allocations.hpp"
#include "networking/turn_relay/config.hpp"
#include "networking/turn_relay/credentials.hpp"
#include "networking/turn_relay/rate_limit.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <vector>

namespace networking::turn_relay {

// The two clocks the relay reads: the wall clock in Unix seconds (credential expiry) and the
// steady clock (allocation expiry, rate-limit windows). Tests pass their own.
struct TurnClocks {
  std::function<std::uint64_t()> wall_seconds = unix_seconds_now;
  std::function<SteadyClock::time_point()> steady = [] { return SteadyClock::now(); };
};

struct TurnHealthStatus {
  bool running = false;
  bool stun_enabled = false;
  bool turn_enabled = false;
  // Entries of the allocation map, counted shard by shard: a snapshot under concurrent change.
  std::size_t active_allocations = 0;
  std::optional<std::string> public_address;
  std::uint16_t stun_port = 0;
  std::uint16_t tcp_port = 0;

  friend bool operator==(const TurnHealthStatus&, const TurnHealthStatus&) = default;
};

// How the serving side runs; the relay's settings proper are in TurnRelayConfig.
struct TurnServeOptions {
  // The address the relay's sockets bind: the STUN/TURN ports and every relay port. Not the
  // unspecified address unless public_ip is given, since relayed addresses must name one.
  boost::asio::ip::address listen = boost::asio::ip::make_address("127.0.0.1");
  // The address clients reach the relay at, when it differs from `listen` (behind a NAT): the
  // URLs and the relayed addresses name it. The host of the URLs is its text, or listen's.
  std::optional<boost::asio::ip::address> public_ip;
  // Lets peers on loopback addresses be relayed to (tests, set-ups on one machine). Off, the
  // relay never sends to loopback, link-local, unspecified or its own addresses.
  bool allow_loopback_peers = false;
  // Requests (STUN messages and ChannelData) per client IP address and window.
  std::uint64_t rate_limit_count = 20000;
  std::chrono::steady_clock::duration rate_limit_window = std::chrono::seconds(1);
  // How long a nonce is good for.
  std::chrono::steady_clock::duration nonce_period = std::chrono::minutes(10);
  // How often expired allocations, stale rate-limit entries and the stop flag are looked at.
  std::chrono::steady_clock::duration housekeeping_period = std::chrono::seconds(1);
};

// JSON form keyed by field name; an absent public address is null.
platform::Json to_json(const TurnHealthStatus& status);

// Copies share every table, the credential key and the flags; all members are safe from any
// thread. The locks are held only for the read or write of one value.
class TurnRelayServer {
 public:
  // Derives the credential key from the node secret (which is not kept), makes a first nonce,
  // and starts not running, without a public address, with empty tables and zero counters.
  TurnRelayServer(TurnRelayConfig config, platform::ByteView node_secret,
                  std::string server_text, TurnClocks clocks = {});

  // A credential for `user_id` (taken as given, colons and all), expiring credential_ttl_secs
  // from now (at 2^64 - 1 when the sum would pass it). TURN URLs only when TURN is on.
  TurnCredential generate_credentials(std::string_view user_id) const;
  // The STUN URL when STUN is on; TURN URLs, username and credential of a fresh credential when
  // TURN is on.
  IceServerConfig get_ice_config(std::string_view user_id) const;
  TurnHealthStatus health_check() const;
  bool is_running() const;
  // Clears the running flag and logs that the relay stopped; waits for nothing.
  void stop();

  // The host the URLs name (127.0.0.1 while there is none): a host name, an IPv4 address or
  // an IPv6 address in brackets, exactly as it goes into a URL. Set by the serving side once it
  // knows its public address.
  void set_public_address(std::optional<std::string> host);
  std::string current_nonce() const;
  // Replaces the nonce with a fresh one; requests carrying the old one are answered 438.
  void rotate_nonce();

  // Serves STUN and TURN (serving.hpp): binds UDP on stun_port and TCP on tcp_port at
  // `options.listen`, fills the public address, sets the running flag and spawns the receive
  // loops and the periodic clean-up on a strand of `executor`. stop() makes them end within
  // about a second. Nothing on failure to bind: the error says which socket.
  std::optional<platform::Error> start(boost::asio::any_io_executor executor,
                                       const TurnServeOptions& options);

  const TurnRelayConfig& config() const noexcept { return config_; }
  // The third argument of the constructor, kept for the serving side.
  const std::string& server_text() const noexcept { return server_text_; }
  const CredentialKey& credential_key() const noexcept { return *credential_key_; }
  const std::shared_ptr<AllocationMap>& allocations() const noexcept { return allocations_; }
  const std::shared_ptr<RateLimitMap>& rate_limits() const noexcept { return rate_limits_; }
  const std::shared_ptr<TurnStats>& stats() const noexcept { return stats_; }
  const TurnClocks& clocks() const noexcept { return clocks_; }

 private:
  template <class T>
  struct Guarded {
    mutable std::shared_mutex mutex;
    T value;
  };

  std::string url_host() const;
  TurnCredential credentials_for(std::string_view user_id, std::string_view host) const;

  TurnRelayConfig config_;
  std::string server_text_;
  TurnClocks clocks_;
  void set_running(bool running);
  std::shared_ptr<const CredentialKey> credential_key_;
  std::shared_ptr<AllocationMap> allocations_;
  std::shared_ptr<RateLimitMap> rate_limits_;
  std::shared_ptr<Guarded<std::string>> current_nonce_;
  std::shared_ptr<Guarded<std::optional<std::string>>> public_address_;
  std::shared_ptr<Guarded<bool>> running_;
  std::shared_ptr<TurnStats> stats_;
};

}  // namespace networking::turn_relay
