#include "synchronizer_node/relay/outgoing_queue.hpp"

#include "platform/waiter.hpp"

#include <cassert>
#include <mutex>

namespace synchronizer_node::relay {

namespace outgoing_detail {

// Shared by the senders and the receiver; all fields under `mutex`. Kept small: every
// idle connection has one.
struct State {
  explicit State(std::size_t byte_limit) : byte_limit(byte_limit) {}

  std::mutex mutex;
  std::vector<OutgoingText> texts;  // unsent, in push order
  std::size_t queued_bytes = 0;     // total size of `texts`
  std::size_t taken_bytes = 0;      // total size of the last pop, which is being written
  const std::size_t byte_limit;
  platform::Waiter* consumer = nullptr;  // the receiver parked in pop_all
  std::size_t senders = 1;
  bool open = true;                 // false once the receiver has ended or the queue overflowed
  bool overflowed = false;
  std::function<void()> notify_overflow;  // set before the queue is shared, called once
  std::weak_ptr<OutgoingListener> listener;  // armed: told once at the next change
};

// Tells an armed listener, outside the lock.
void tell(std::weak_ptr<OutgoingListener> listener) {
  if (const auto armed = listener.lock()) armed->on_queued();
}

}  // namespace outgoing_detail

std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue(std::size_t byte_limit) {
  auto state = std::make_shared<outgoing_detail::State>(byte_limit);
  return {OutgoingSender(state), OutgoingReceiver(state)};
}

OutgoingSender::OutgoingSender(const OutgoingSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard guard(state_->mutex);
    ++state_->senders;
  }
}

OutgoingSender::~OutgoingSender() {
  if (!state_) return;
  platform::Waiter* consumer = nullptr;
  std::weak_ptr<OutgoingListener> listener;
  {
    std::lock_guard guard(state_->mutex);
    if (--state_->senders == 0) {
      consumer = std::exchange(state_->consumer, nullptr);
      listener.swap(state_->listener);
    }
  }
  if (consumer) consumer->wake();
  outgoing_detail::tell(std::move(listener));
}

bool OutgoingSender::closed() const {
  std::lock_guard guard(state_->mutex);
  return !state_->open;
}

bool OutgoingSender::push(OutgoingText text) const {
  assert(text);
  platform::Waiter* consumer;
  std::weak_ptr<OutgoingListener> listener;
  bool accepted = true;
  std::vector<OutgoingText> dropped;  // released after the mutex
  std::function<void()> notify;
  {
    std::lock_guard guard(state_->mutex);
    if (!state_->open) return false;
    const std::size_t held = state_->queued_bytes + state_->taken_bytes;
    if (text->size() > state_->byte_limit || held > state_->byte_limit - text->size()) {
      accepted = false;
      state_->open = false;
      state_->overflowed = true;
      dropped.swap(state_->texts);
      state_->queued_bytes = 0;
      notify = std::move(state_->notify_overflow);
    } else {
      state_->queued_bytes += text->size();
      state_->texts.push_back(std::move(text));
    }
    consumer = std::exchange(state_->consumer, nullptr);
    listener.swap(state_->listener);
  }
  if (consumer) consumer->wake();
  outgoing_detail::tell(std::move(listener));
  if (notify) notify();
  return accepted;
}

OutgoingReceiver& OutgoingReceiver::operator=(OutgoingReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::optional<std::size_t> OutgoingReceiver::try_pop_all(std::vector<OutgoingText>& out) {
  out.clear();
  std::lock_guard guard(state_->mutex);
  // What the last pop took has been written by now.
  state_->taken_bytes = 0;
  if (!state_->texts.empty()) {
    out.swap(state_->texts);
    state_->taken_bytes = std::exchange(state_->queued_bytes, 0);
    return out.size();
  }
  if (state_->senders == 0 || !state_->open) return 0;
  return std::nullopt;
}

boost::asio::awaitable<std::size_t> OutgoingReceiver::pop_all(std::vector<OutgoingText>& out) {
  for (;;) {
    if (auto count = try_pop_all(out)) co_return *count;
    co_await platform::park([this](platform::Waiter* waiter) {
      std::unique_lock guard(state_->mutex);
      if (!state_->texts.empty() || state_->senders == 0 || !state_->open) {
        guard.unlock();
        waiter->wake();
      } else {
        state_->consumer = waiter;
      }
    });
  }
}

void OutgoingReceiver::close() noexcept {
  if (!state_) return;
  std::vector<OutgoingText> dropped;  // released after the mutex
  std::function<void()> notify;
  std::lock_guard guard(state_->mutex);
  state_->open = false;
  dropped.swap(state_->texts);
  notify.swap(state_->notify_overflow);
  state_->queued_bytes = 0;
  state_->taken_bytes = 0;
}

bool OutgoingReceiver::arm(std::weak_ptr<OutgoingListener> listener) {
  std::lock_guard guard(state_->mutex);
  if (!state_->texts.empty() || state_->senders == 0 || !state_->open) return false;
  state_->listener = std::move(listener);
  return true;
}

bool OutgoingReceiver::overflowed() const {
  std::lock_guard guard(state_->mutex);
  return state_->overflowed;
}

void OutgoingReceiver::on_overflow(std::function<void()> notify) {
  std::lock_guard guard(state_->mutex);
  state_->notify_overflow = std::move(notify);
}

}  // namespace synchronizer_node::relay
