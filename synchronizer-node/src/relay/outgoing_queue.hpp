// The queue of texts waiting to be written to one client connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "synchronizer_node/relay/outgoing_text.hpp"

namespace synchronizer_node::relay {

namespace outgoing_detail {
struct State;
}

class OutgoingSender;
class OutgoingReceiver;

// Told, once per arm(), that a queue it watches has something for its consumer: a text, its
// closing, or the end of its last sender. Called on the thread that caused it, after the
// queue's lock is released; must not throw.
class OutgoingListener {
 public:
  virtual void on_queued() noexcept = 0;

 protected:
  ~OutgoingListener() = default;
};

inline constexpr std::size_t kUnlimitedBytes = std::numeric_limits<std::size_t>::max();
// The most unsent text a client connection may have queued (64 MiB): a client further behind
// is closed.
inline constexpr std::size_t kOutgoingQueueBudget = std::size_t{64} << 20;

// Makes a queue. Producers never wait. With a `byte_limit`, the texts not yet written (those
// queued and those the consumer has taken and is still writing) never add up to more than
// that many bytes: a push that would pass the limit is refused and closes the queue for
// good, since a consumer that far behind cannot catch up without a gap.
std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue(
    std::size_t byte_limit = kUnlimitedBytes);

// A producer handle: cheap to copy, any number of copies, safe from any thread. A push
// takes one short lock, appends, and wakes the consumer only when it sleeps in pop_all.
class OutgoingSender {
 public:
  OutgoingSender(const OutgoingSender& other);
  OutgoingSender(OutgoingSender&&) noexcept = default;
  OutgoingSender& operator=(OutgoingSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OutgoingSender();

  // Queues `text` (not null) behind every earlier push. False, dropping it, once the
  // consumer has ended (closed or destroyed its end), once the queue has overflowed, or when
  // this push overflows it: then the queue closes, drops what it held and tells the
  // consumer. A false push means the connection is gone or hopelessly behind.
  bool push(OutgoingText text) const;

  // True once the consumer has ended: every later push fails.
  bool closed() const;

  // True when both handles feed the same queue.
  bool same_queue(const OutgoingSender& other) const noexcept { return state_ == other.state_; }

 private:
  friend std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue(std::size_t);
  explicit OutgoingSender(std::shared_ptr<outgoing_detail::State> state)
      : state_(std::move(state)) {}

  std::shared_ptr<outgoing_detail::State> state_;
};

// The consumer end: move-only, owned by the connection's task, one pop at a time.
// Destroying it or calling close() makes every later push fail.
class OutgoingReceiver {
 public:
  OutgoingReceiver(OutgoingReceiver&&) noexcept = default;
  OutgoingReceiver& operator=(OutgoingReceiver&& other) noexcept;
  ~OutgoingReceiver() { close(); }

  // Waits until something is queued, then replaces the contents of `out` with every
  // queued text, in push order, and returns how many. Returns 0 (with `out` empty) once
  // every sender is gone and nothing is left, or once the queue is closed. Completes on
  // this coroutine's executor. Passing the same vector each time lets the queue and the
  // caller trade buffers instead of allocating.
  //
  // The texts taken still count against the byte limit until the next pop: the caller pops
  // again only once it has written them.
  boost::asio::awaitable<std::size_t> pop_all(std::vector<OutgoingText>& out);

  // pop_all without waiting: nothing when pop_all would wait.
  std::optional<std::size_t> try_pop_all(std::vector<OutgoingText>& out);

  // Instead of waiting in pop_all: has `listener` told once the queue next has something for
  // the consumer. False (nothing armed) when it has something now. The listener is held
  // weakly: one that is gone is not told.
  bool arm(std::weak_ptr<OutgoingListener> listener);

  // Refuses every later push and drops what is queued. Idempotent.
  void close() noexcept;

  // True once a push passed the byte limit and closed the queue.
  bool overflowed() const;

  // Called once, on the thread of the push that overflows the queue, after the queue has
  // closed and woken a parked pop_all; lets a consumer busy elsewhere (in a write that makes
  // no progress) learn of it. Set before the queue is shared; must not throw.
  void on_overflow(std::function<void()> notify);

 private:
  friend std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue(std::size_t);
  explicit OutgoingReceiver(std::shared_ptr<outgoing_detail::State> state)
      : state_(std::move(state)) {}

  std::shared_ptr<outgoing_detail::State> state_;
};

}  // namespace synchronizer_node::relay
