// A time limit on the operations of one stream: when it passes, the stream is reset, which ends
// a pending read or write with StreamErrc::reset.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "networking/libp2p/stream.hpp"

namespace networking::libp2p {

// Lives in the coroutine frame that owns the stream and on that coroutine's executor (a
// strand): the timer's handler runs there too, so it sees the stream alive or this object
// gone, never half of each.
class StreamDeadline {
 public:
  StreamDeadline(const boost::asio::any_io_executor& executor, Stream& stream,
                 std::chrono::steady_clock::duration timeout)
      : state_(std::make_shared<State>(State{&stream})), timer_(executor, timeout) {
    timer_.async_wait([state = std::weak_ptr<State>(state_)](const boost::system::error_code& error) {
      const auto alive = state.lock();
      if (error || !alive) return;
      alive->expired = true;
      alive->stream->reset();
    });
  }
  ~StreamDeadline() {
    state_.reset();
    timer_.cancel();
  }
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  // The limit passed (and the stream was reset because of it).
  bool expired() const noexcept { return state_->expired; }

 private:
  struct State {
    Stream* stream;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace networking::libp2p
