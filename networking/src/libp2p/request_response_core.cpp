/*
 * Keeps the same per-connection slot count as the coroutine version, but without timers: a waiter
 * is a Ticket with a deadline. Every call that ends waits returns their tickets, so the caller can
 * resume or fail them itself. The caller schedules a wake at next_wake and then calls expire with
 * the current time. release returns the ticket that received the freed slot.
 */
#include "networking/libp2p/request_response_core.hpp"

#include <algorithm>

namespace networking::libp2p {

bool StreamSlots::try_acquire(ConnectionId connection) {
  Entry& entry = entries_[connection];
  if (entry.used >= per_connection_) return false;
  ++entry.used;
  return true;
}

void StreamSlots::wait(ConnectionId connection, Ticket ticket, TimePoint deadline) {
  entries_[connection].waiters.push_back({ticket, deadline});
}

// A returned ticket now holds the released slot, so used is left unchanged. nullopt means the slot
// was freed or the connection is unknown.
std::optional<StreamSlots::Ticket> StreamSlots::release(ConnectionId connection) {
  const auto it = entries_.find(connection);
  if (it == entries_.end()) return std::nullopt;
  Entry& entry = it->second;
  if (!entry.waiters.empty()) {
    const Ticket next = entry.waiters.front().ticket;
    entry.waiters.pop_front();
    return next;
  }
  if (entry.used > 0) --entry.used;
  if (entry.used == 0) entries_.erase(it);
  return std::nullopt;
}

// The tickets returned here got no slot; the entry and its count are dropped together.
std::vector<StreamSlots::Ticket> StreamSlots::forget(ConnectionId connection) {
  std::vector<Ticket> gone;
  const auto it = entries_.find(connection);
  if (it == entries_.end()) return gone;
  for (const Waiter& waiter : it->second.waiters) gone.push_back(waiter.ticket);
  entries_.erase(it);
  return gone;
}

std::vector<StreamSlots::Ticket> StreamSlots::clear() {
  std::vector<Ticket> gone;
  for (const auto& [connection, entry] : entries_) {
    for (const Waiter& waiter : entry.waiters) gone.push_back(waiter.ticket);
  }
  entries_.clear();
  return gone;
}

// A deadline equal to now counts as passed. Entries are not erased here, so their used counts
// stay.
std::vector<StreamSlots::Ticket> StreamSlots::expire(TimePoint now) {
  std::vector<Ticket> gone;
  for (auto& [connection, entry] : entries_) {
    std::erase_if(entry.waiters, [&](const Waiter& waiter) {
      if (waiter.deadline > now) return false;
      gone.push_back(waiter.ticket);
      return true;
    });
  }
  return gone;
}

// TimePoint::max() means no waiter, so no wake needs scheduling.
StreamSlots::TimePoint StreamSlots::next_wake() const {
  TimePoint due = TimePoint::max();
  for (const auto& [connection, entry] : entries_) {
    for (const Waiter& waiter : entry.waiters) due = std::min(due, waiter.deadline);
  }
  return due;
}

std::size_t StreamSlots::in_use(ConnectionId connection) const {
  const auto it = entries_.find(connection);
  return it == entries_.end() ? 0 : it->second.used;
}

// Counts the waiters of all connections by walking each queue.
std::size_t StreamSlots::waiting() const noexcept {
  std::size_t count = 0;
  for (const auto& [connection, entry] : entries_) count += entry.waiters.size();
  return count;
}

}  // namespace networking::libp2p
