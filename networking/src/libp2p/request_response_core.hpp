// The exchange slots of request/response without I/O: how many exchanges each connection
// carries (both directions together), and the outbound requests waiting for a slot, each until
// its time limit. Time is passed in; the owner (RequestResponse) wakes the waiters it is told
// of and calls expire() when next_wake() comes. Not synchronised: one strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "networking/libp2p/stream.hpp"

namespace networking::libp2p {

class StreamSlots {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  // The owner's name for one waiting request.
  using Ticket = std::uint64_t;

  explicit StreamSlots(std::size_t per_connection) : per_connection_(per_connection) {}

  bool try_acquire(ConnectionId connection);
  // `ticket` waits for a slot of `connection` until `deadline`, behind those waiting already.
  void wait(ConnectionId connection, Ticket ticket, TimePoint deadline);
  // Hands the slot to the first waiter of the connection (returned), or frees it.
  std::optional<Ticket> release(ConnectionId connection);
  // The connection ended: its waiters give up (returned).
  std::vector<Ticket> forget(ConnectionId connection);
  // Everything ends: every waiter gives up (returned).
  std::vector<Ticket> clear();
  // The waiters whose deadline has come, removed.
  std::vector<Ticket> expire(TimePoint now);
  // The earliest deadline of a waiter (max: none waits).
  TimePoint next_wake() const;

  std::size_t in_use(ConnectionId connection) const;
  std::size_t waiting() const noexcept;

 private:
  struct Waiter {
    Ticket ticket;
    TimePoint deadline;
  };
  struct Entry {
    std::size_t used = 0;
    std::deque<Waiter> waiters;
  };
  std::size_t per_connection_;
  std::unordered_map<ConnectionId, Entry> entries_;
};

}  // namespace networking::libp2p
