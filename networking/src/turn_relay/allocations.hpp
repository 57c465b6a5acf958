// The relay's allocations and the statistics beside them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/sharded_map.hpp"

namespace networking::turn_relay {

using SteadyClock = std::chrono::steady_clock;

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
  // The relay's UDP socket, shared by every allocation on it.
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  // Peer addresses the client may exchange data with, each until its expiry.
  std::unordered_map<boost::asio::ip::address, SteadyClock::time_point> permissions;
  // Channel number to binding.
  std::unordered_map<std::uint16_t, ChannelBinding> channels;
};

using AllocationMap = platform::ShardedMap<std::string, TurnAllocation>;

// The relay's counters, shared by the server and its serving tasks. All atomic.
struct TurnStats {
  // Allocations the serving side created and clean-up has not removed. The serving side adds
  // one per allocation it makes.
  std::atomic<std::uint64_t> active_allocations{0};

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
