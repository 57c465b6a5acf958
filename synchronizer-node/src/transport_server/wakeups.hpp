// How a WebSocket connection's loop is woken.
//
// The loop sleeps in one place only: the pop of its outgoing text queue, which every text for
// the client already wakes. Its other sources (the message the reader coroutine has read, a
// session update, a due ping) wake it through a Doorbell, which queues an empty marker text
// that the loop recognises and drops. Our waits cannot be cancelled, so this single wait is
// what lets a connection end at any moment without leaving a waiter behind.
//
// Session updates come from one broadcast whose receive would be such a wait; instead each
// connection polls its own receiver when woken, and one task per WebSocket server
// (UpdateWakeups) receives every update and rings the doorbells of the connections that serve
// updates.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/intrusive/list.hpp>

#include "synchronizer_node/relay/outgoing_queue.hpp"
#include "synchronizer_node/node/simple_session.hpp"

namespace synchronizer_node::transport_server {

// The marker a doorbell queues. Compared by address, never written to a client.
const relay::OutgoingText& wake_marker();

// Wakes one connection's loop. Safe from any thread.
class Doorbell {
 public:
  // `tx` is a sender of the connection's own queue.
  explicit Doorbell(relay::OutgoingSender tx) : tx_(std::move(tx)) {}

  // Queues one marker unless one is already pending since the loop last cleared.
  void ring() const {
    if (!pending_.exchange(true, std::memory_order_acq_rel)) tx_.push(wake_marker());
  }
  // The loop calls this once awake and before it looks at its sources, so a ring that comes
  // while it works wakes it again.
  void clear() const noexcept { pending_.store(false, std::memory_order_release); }

 private:
  relay::OutgoingSender tx_;
  mutable std::atomic<bool> pending_{false};
};

// Rings the doorbells of every subscribed connection after each session update. One per
// WebSocket server, shared with its connections through a std::shared_ptr; safe from any
// thread. Its task ends once the object and the manager's broadcast are gone.
class UpdateWakeups : public std::enable_shared_from_this<UpdateWakeups> {
  struct BellNode : boost::intrusive::list_base_hook<> {
    explicit BellNode(const Doorbell& bell) : bell(&bell) {}
    const Doorbell* bell;
  };

 public:
  // A connection's place in the list of doorbells to ring: rung from `subscribe` until this is
  // destroyed. Move-only, must not outlive the doorbell.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { reset(); }
    void reset() noexcept;
    explicit operator bool() const noexcept { return node_ != nullptr; }

   private:
    friend class UpdateWakeups;
    Subscription(std::shared_ptr<UpdateWakeups> owner, std::unique_ptr<BellNode> node)
        : owner_(std::move(owner)), node_(std::move(node)) {}

    std::shared_ptr<UpdateWakeups> owner_;
    std::unique_ptr<BellNode> node_;
  };

  // Subscribes to `manager`'s updates at once (before any connection does) and starts the
  // task that rings, on the current runtime's workers.
  static std::shared_ptr<UpdateWakeups> start(std::shared_ptr<node::SimpleSessionManager> manager);

  node::SimpleSessionManager& manager() const noexcept { return *manager_; }

  // Rings `bell` after every update from now on. Subscribe only after making the receiver
  // the connection polls, so every update it can see is followed by a ring.
  Subscription subscribe(const Doorbell& bell);

 private:
  explicit UpdateWakeups(std::shared_ptr<node::SimpleSessionManager> manager);
  // Holds the object weakly: it owns the manager whose broadcast this waits on, and the
  // broadcast ends only once the manager is gone.
  static boost::asio::awaitable<void> ring_on_updates(std::weak_ptr<UpdateWakeups> weak,
                                                      node::SessionUpdateReceiver updates);
  void ring_all();

  std::shared_ptr<node::SimpleSessionManager> manager_;
  std::mutex mutex_;
  // The doorbells to ring, under mutex_.
  boost::intrusive::list<BellNode, boost::intrusive::constant_time_size<false>> bells_;
};

}  // namespace synchronizer_node::transport_server
