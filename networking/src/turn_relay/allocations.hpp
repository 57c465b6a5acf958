// The relay's allocations and the statistics beside them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <array>
#include <string_view>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/sharded_map.hpp"

namespace networking::turn_relay {

using SteadyClock = std::chrono::steady_clock;

// How the relay reaches the client of an allocation: over the UDP socket the request came on,
// or through the client's TCP connection. Called on the serving side's strand only.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Sends one message (a STUN message or ChannelData, already framed) to the client; a message
  // that cannot be sent at once is dropped, as UDP would.
  virtual void send(std::string_view bytes) = 0;
  // Whether the link is a byte stream (ChannelData is then padded to a multiple of 4).
  virtual bool is_stream() const = 0;
};

// A channel binding: the peer a channel number stands for, until it expires.
struct ChannelBinding {
  boost::asio::ip::udp::endpoint peer;
  SteadyClock::time_point expires_at;
};

// One client's allocation, kept in the allocation map under its allocation key. Its contents
// are set by the serving side; clean-up reads only `expires_at`.
struct TurnAllocation {
  // Expired once the current instant is later.
  SteadyClock::time_point expires_at;
  // The username the allocation was made for.
  std::string owner;
  // The allocation's relay socket. The last copy going closes it, which ends its reader.
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  // Peer addresses the client may exchange data with, each until its expiry.
  std::unordered_map<boost::asio::ip::address, SteadyClock::time_point> permissions;
  // Channel number to binding.
  std::unordered_map<std::uint16_t, ChannelBinding> channels;

  // The relayed transport address (XOR-RELAYED-ADDRESS) and the client's address as the relay
  // saw it (XOR-MAPPED-ADDRESS).
  boost::asio::ip::udp::endpoint relayed;
  boost::asio::ip::udp::endpoint client;
  std::shared_ptr<ClientLink> link;
  // The Allocate that made it and the success answer it got, sent again for a retransmission.
  std::array<std::uint8_t, 12> allocate_transaction{};
  std::string allocate_response;
  // Bytes relayed in either direction in the current one-second window (the bandwidth cap).
  SteadyClock::time_point window_start{};
  std::uint64_t window_bytes = 0;
};

using AllocationMap = platform::ShardedMap<std::string, TurnAllocation>;

// The relay's counters, shared by the server and its serving tasks. All atomic.
struct TurnStats {
  // Allocations the serving side created and clean-up has not removed. The serving side adds
  // one per allocation it makes.
  std::atomic<std::uint64_t> active_allocations{0};
  // What the serving side counts: requests answered, the ones refused for the rate limit or
  // for failed authentication, and relayed data (packets dropped because the peer has no
  // permission or is refused, or because the allocation is over its bandwidth cap).
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> rate_limited{0};
  std::atomic<std::uint64_t> auth_failures{0};
  std::atomic<std::uint64_t> allocations_created{0};
  std::atomic<std::uint64_t> packets_to_peers{0};
  std::atomic<std::uint64_t> bytes_to_peers{0};
  std::atomic<std::uint64_t> packets_to_clients{0};
  std::atomic<std::uint64_t> bytes_to_clients{0};
  std::atomic<std::uint64_t> dropped_no_permission{0};
  std::atomic<std::uint64_t> dropped_over_bandwidth{0};

  // Lowers active_allocations by one, but never below 0: a decrement at 0 means an allocation
  // that was never counted, not a count of 2^64 - 1.
  void allocation_removed() noexcept;
};

// Removes every allocation whose expiry is earlier than `now` (one expiring exactly now stays),
// lowers active_allocations once for each entry this call removed (two concurrent clean-ups
// never count one entry twice), and logs "Cleaned up expired allocation: <key>" at DEBUG for
// each.
void cleanup_expired_allocations(AllocationMap& allocations, TurnStats& stats,
                                        SteadyClock::time_point now);
// The same at the steady clock's current instant.
void cleanup_expired_allocations(AllocationMap& allocations, TurnStats& stats);

}  // namespace networking::turn_relay
