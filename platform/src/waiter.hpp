// Parking a coroutine on one of our primitives until another thread wakes it.
//
// Every primitive of this library (locks, channels, queues, signals) suspends a coroutine
// the same way: park() suspends it and hands a Waiter to the primitive, which links it
// under its own mutex and later calls wake() after releasing that mutex. wake() posts the
// coroutine to its own associated executor, so a releaser never runs a woken coroutine on
// its own stack and nobody resumes a coroutine while holding a lock.
//
// A parked wait ignores per-operation cancellation: it ends only when the primitive wakes
// it. Do not race such waits with the awaitable operators (`a || b` would wait for the
// losing branch for ever); where two sources must be awaited together, the primitive
// offers a combined wait with a single completion (SignalReceiver::fired_before).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace platform {

// One suspended coroutine. The primitive that received it from park() owns it until it
// calls wake() or discard(), exactly once. While parked, the waiter keeps its executor's
// context busy (like any pending Asio operation), so io_context::run() does not return
// under a coroutine that is still waiting: wake or discard every waiter before the
// context is destroyed.
class Waiter {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Posts the coroutine to its own executor and frees this waiter. Safe from any thread;
  // never resumes the coroutine inside the caller.
  virtual void wake() noexcept = 0;
  // Frees this waiter without resuming; the coroutine frames it holds are destroyed
  // (Asio posts that to their executor, so the executor's context must still exist).
  virtual void discard() noexcept = 0;

  Waiter* next = nullptr;  // link in the owning primitive's list
  bool exclusive = false;  // for locks: the waiter asked for exclusive ownership

 protected:
  Waiter() = default;
  ~Waiter() = default;
};

namespace waiter_detail {

template <class Handler>
class WaiterImpl final : public Waiter {
 public:
  explicit WaiterImpl(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void wake() noexcept override {
    Handler handler = std::move(handler_);
    auto work = std::move(work_);  // released only after the post has queued the handler
    delete this;
    boost::asio::post(std::move(handler));
  }

  void discard() noexcept override { delete this; }

 private:
  Handler handler_;
  decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked)) work_;
};

}  // namespace waiter_detail

// Suspends the calling coroutine and calls `place(Waiter*)` once it is suspended, on the
// same thread. `place` either links the waiter for a later wake() or, when the state it
// waits for has arrived meanwhile, wakes it at once. Because `place` runs after the
// suspension, another thread may wake the waiter the moment it is linked.
template <class Place>
boost::asio::awaitable<void> park(Place place) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [](auto handler, Place place) {
        place(new waiter_detail::WaiterImpl<decltype(handler)>(std::move(handler)));
      },
      boost::asio::use_awaitable, std::move(place));
}

// A waiter on its way to the primitive that will own it, inside a handler posted to the
// primitive's executor (a strand, say). Such a handler is destroyed unrun when its context
// shuts down with the handler still queued; the waiter is then discarded with it instead of
// leaking together with the coroutine frames it holds. The handler calls take() to hand the
// waiter over.
class PostedWaiter {
 public:
  explicit PostedWaiter(Waiter* waiter) noexcept : waiter_(waiter) {}
  PostedWaiter(PostedWaiter&& other) noexcept : waiter_(std::exchange(other.waiter_, nullptr)) {}
  PostedWaiter& operator=(PostedWaiter&&) = delete;
  ~PostedWaiter() {
    if (waiter_) waiter_->discard();
  }

  Waiter* take() noexcept { return std::exchange(waiter_, nullptr); }

 private:
  Waiter* waiter_;
};

// First-in first-out list of parked waiters. Not synchronised: the owning primitive
// guards it with its own mutex, moves the waiters to wake into a local list, releases
// the mutex and only then calls wake_all() on that local list.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(WaiterList&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}
  WaiterList& operator=(WaiterList&&) = delete;
  // Waiters still parked when their primitive goes away are discarded, not resumed.
  ~WaiterList() {
    while (Waiter* w = pop_front()) w->discard();
  }

  bool empty() const noexcept { return head_ == nullptr; }
  const Waiter* front() const noexcept { return head_; }

  void push_back(Waiter* w) noexcept {
    w->next = nullptr;
    if (tail_) {
      tail_->next = w;
    } else {
      head_ = w;
    }
    tail_ = w;
  }

  Waiter* pop_front() noexcept {
    Waiter* w = head_;
    if (w) {
      head_ = w->next;
      if (!head_) tail_ = nullptr;
      w->next = nullptr;
    }
    return w;
  }

  // Moves every waiter to the end of `out`, leaving this list empty.
  void move_to(WaiterList& out) noexcept {
    if (!head_) return;
    if (out.tail_) {
      out.tail_->next = head_;
    } else {
      out.head_ = head_;
    }
    out.tail_ = tail_;
    head_ = tail_ = nullptr;
  }

  // Wakes every waiter in list order and empties the list.
  void wake_all() noexcept {
    while (Waiter* w = pop_front()) w->wake();
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace platform
