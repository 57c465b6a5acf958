/*
 * Turns every session update into one round of doorbell rings. start builds the object, takes a
 * receiver from the manager's broadcast and spawns ring_on_updates, which holds the object only
 * weakly. subscribe links a heap-allocated node into the intrusive list under the mutex and hands
 * back a Subscription that owns the node and a strong reference to the object. The Subscription
 * unlinks the node on reset or destruction, under the same mutex that ring_all holds while it
 * walks the list.
 */
#include "synchronizer_node/transport_server/wakeups.hpp"

#include <string>

#include "platform/runtime.hpp"

namespace synchronizer_node::transport_server {

// A function-local static is built once on the first call, so every ring queues the very same
// object.
const relay::OutgoingText& wake_marker() {
  static const relay::OutgoingText marker = relay::OutgoingText::make({});
  return marker;
}

UpdateWakeups::Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::move(other.owner_)), node_(std::move(other.node_)) {}

// Drops this subscription's own node before taking the other's, so no node stays linked without an
// owner.
UpdateWakeups::Subscription& UpdateWakeups::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
    node_ = std::move(other.node_);
  }
  return *this;
}

// iterator_to needs the node to be linked in the owner's list. The unlink happens under the
// owner's mutex so it cannot overlap a ring_all walk, and owner_ is released last so the list
// outlives the erase.
void UpdateWakeups::Subscription::reset() noexcept {
  if (!node_) return;
  {
    std::lock_guard guard(owner_->mutex_);
    owner_->bells_.erase(owner_->bells_.iterator_to(*node_));
  }
  node_.reset();
  owner_.reset();
}

UpdateWakeups::UpdateWakeups(std::shared_ptr<node::SimpleSessionManager> manager)
    : manager_(std::move(manager)) {}

std::shared_ptr<UpdateWakeups> UpdateWakeups::start(
    std::shared_ptr<node::SimpleSessionManager> manager) {
  // Plain new because the constructor is private and make_shared could not reach it.
  std::shared_ptr<UpdateWakeups> self(new UpdateWakeups(std::move(manager)));
  // The receiver is taken here and moved into the task, which gets only a weak pointer to the
  // object.
  platform::spawn(ring_on_updates(self, self->manager_->subscribe()));
  return self;
}

UpdateWakeups::Subscription UpdateWakeups::subscribe(const Doorbell& bell) {
  // The node is allocated outside the lock; being intrusive, the list stores its address, which
  // stays fixed because the unique_ptr owns it.
  auto node = std::make_unique<BellNode>(bell);
  {
    std::lock_guard guard(mutex_);
    bells_.push_back(*node);
  }
  return Subscription(shared_from_this(), std::move(node));
}

boost::asio::awaitable<void> UpdateWakeups::ring_on_updates(std::weak_ptr<UpdateWakeups> weak,
                                                            node::SessionUpdateReceiver updates) {
  for (;;) {
    auto update = co_await updates.recv();
    // Only a closed broadcast ends the task; a lagged receive falls through and rings.
    if (!update && update.error() == platform::ChannelErrc::closed) co_return;
    // Having fallen behind only means there were updates: ring all the same. A burst of
    // updates waiting here costs one round of rings.
    for (;;) {
      // Drains whatever else is waiting: the loop goes on for a value or for lagged, and stops
      // when the channel is empty or closed. A closed channel is then seen by the next recv.
      auto next = updates.try_recv();
      if (!next && next.error() != platform::ChannelErrc::lagged) break;
    }
    // Locked once per round, so the task ends at the first update after the last strong owner is
    // gone.
    const auto self = weak.lock();
    if (!self) co_return;
    self->ring_all();
  }
}

void UpdateWakeups::ring_all() {
  std::lock_guard guard(mutex_);
  for (const BellNode& node : bells_) node.bell->ring();
}

}  // namespace synchronizer_node::transport_server
