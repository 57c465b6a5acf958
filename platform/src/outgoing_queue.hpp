// The queue of texts waiting to be written to one client connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/outgoing_text.hpp"

namespace platform {

namespace outgoing_detail {
struct State;
}

class OutgoingSender;
class OutgoingReceiver;

inline constexpr std::size_t kUnlimitedBytes = std::numeric_limits<std::size_t>::max();

// Makes a queue. It has no length limit: producers never wait, the queue grows instead.
// With a `byte_limit`, a push is refused while the unsent texts already queued add up to
// more than that many bytes (so the queue holds at most the limit plus one text).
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
  // consumer has ended (closed or destroyed its end) or while the queue is over its byte
  // limit. A false push means the connection is gone or hopelessly behind.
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
  // every sender is gone and nothing is left. Completes on this coroutine's executor.
  // Passing the same vector each time lets the queue and the caller trade buffers
  // instead of allocating.
  boost::asio::awaitable<std::size_t> pop_all(std::vector<OutgoingText>& out);

  // pop_all without waiting: nothing when pop_all would wait.
  std::optional<std::size_t> try_pop_all(std::vector<OutgoingText>& out);

  // Refuses every later push and drops what is queued. Idempotent.
  void close() noexcept;

 private:
  friend std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue(std::size_t);
  explicit OutgoingReceiver(std::shared_ptr<outgoing_detail::State> state)
      : state_(std::move(state)) {}

  std::shared_ptr<outgoing_detail::State> state_;
};

}  // namespace platform
