// Two ByteStream ends joined in memory, either of which can be told to fail its Nth
// operation, for walking every error path of a connection.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "networking/libp2p/byte_stream.hpp"
#include "platform/waiter.hpp"

namespace networking::libp2p::testing {

class PipeEnd final : public ByteStream {
 public:
  // State both ends share. direction[i] holds the bytes waiting for the end with side i, together
  // with that end's parked reader. closed applies to both ends at once, and the mutex guards all
  // of it.
  struct Shared {
    struct Direction {
      std::vector<std::uint8_t> bytes;
      platform::Waiter* reader = nullptr;
    };
    std::mutex mutex;
    Direction direction[2];
    bool closed = false;
  };

  // Reads direction `side`, writes the other. `fail_at`: the operation (1-based, reads and
  // writes counted together) that fails with connection_reset and closes the pipe; 0 never.
  PipeEnd(std::shared_ptr<Shared> shared, int side, int fail_at = 0)
      : shared_(std::move(shared)), side_(side), fail_at_(fail_at) {}
  // Destroying either end closes the pipe for both, so the other end sees eof once it has drained
  // what was already written.
  ~PipeEnd() override { close(); }

  // The first end reads direction 0 and the second reads direction 1, so each writes where the
  // other reads; fail_a and fail_b set each end's failing operation.
  static std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make(int fail_a = 0, int fail_b = 0) {
    auto shared = std::make_shared<Shared>();
    return {std::make_unique<PipeEnd>(shared, 0, fail_a), std::make_unique<PipeEnd>(shared, 1, fail_b)};
  }

  int operations() const { return operations_; }

  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out,
                                                boost::system::error_code& error) override {
    error = {};
    // The count grows on every call, failing ones included, so with fail_at 3 the third read or
    // write on this end fails and closes the pipe for both ends.
    if (++operations_ == fail_at_) {
      close();
      error = boost::asio::error::connection_reset;
      co_return 0;
    }
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        auto& in = shared_->direction[side_].bytes;
        // Returns at most out.size() bytes and keeps the rest in order for the next read; bytes
        // written before a close are still delivered before eof.
        if (!in.empty()) {
          const std::size_t n = std::min(out.size(), in.size());
          std::copy_n(in.begin(), n, out.begin());
          in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (shared_->closed) {
          error = boost::asio::error::eof;
          co_return 0;
        }
      }
      // The condition is checked again under the lock before the reader registers. A write or
      // close that lands between the unlock above and this point still wakes the reader; without
      // the check it could park forever.
      co_await platform::park([this](platform::Waiter* waiter) {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->direction[side_].bytes.empty() || shared_->closed) {
          lock.unlock();
          waiter->wake();
        } else {
          shared_->direction[side_].reader = waiter;
        }
      });
    }
  }

  boost::asio::awaitable<void> write(std::span<const boost::asio::const_buffer> buffers,
                                     boost::system::error_code& error) override {
    error = {};
    if (++operations_ == fail_at_) {
      close();
      error = boost::asio::error::connection_reset;
      co_return;
    }
    platform::Waiter* reader = nullptr;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) {
        error = boost::asio::error::broken_pipe;
        co_return;
      }
      // Writes go to the other side's direction, which is where the peer end reads.
      auto& out = shared_->direction[1 - side_];
      for (const auto& buffer : buffers) {
        const auto* p = static_cast<const std::uint8_t*>(buffer.data());
        out.bytes.insert(out.bytes.end(), p, p + buffer.size());
      }
      // The parked reader is taken under the lock but woken only after the lock is released.
      reader = std::exchange(out.reader, nullptr);
    }
    if (reader) reader->wake();
  }

  // Wakes any reader parked on either side; each one checks again, finds the pipe closed with no
  // bytes left and returns eof.
  void close() noexcept override {
    platform::Waiter* readers[2];
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
      readers[0] = std::exchange(shared_->direction[0].reader, nullptr);
      readers[1] = std::exchange(shared_->direction[1].reader, nullptr);
    }
    for (auto* reader : readers) {
      if (reader) reader->wake();
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
  int fail_at_;
  int operations_ = 0;
};

}  // namespace networking::libp2p::testing
