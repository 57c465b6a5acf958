#include "platform/log_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace platform::log {

namespace {

// The queue and the thread; one per process.
class LineWriter {
 public:
  static LineWriter& instance() {
    static LineWriter& writer = *new LineWriter;
    return writer;
  }

  void push(int fd, std::string_view text) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      write_all(fd, text);
      return;
    }
    if (!started_) start();
    // A line larger than the whole budget still goes, once the queue is empty.
    room_.wait(lock, [&] { return held_ == 0 || held_ + text.size() <= kLogQueueBudget || stopped_; });
    if (stopped_) {
      lock.unlock();
      write_all(fd, text);
      return;
    }
    if (batches_.empty() || batches_.back().fd != fd) batches_.push_back({fd, {}});
    batches_.back().bytes.append(text);
    held_ += text.size();
    work_.notify_one();
  }

  bool flush(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex_);
    if (!started_ || stopped_) return true;
    const auto written = [&] { return held_ == 0; };
    if (!limit) {
      room_.wait(lock, written);
      return true;
    }
    return room_.wait_for(lock, *limit, written);
  }

  // At exit: everything queued goes out, then the thread ends.
  void stop() {
    {
      std::unique_lock lock(mutex_);
      if (!started_ || stopped_) return;
      room_.wait(lock, [&] { return held_ == 0; });
      stopped_ = true;
      work_.notify_one();
      room_.notify_all();
    }
    thread_.join();
  }

 private:
  struct Batch {
    int fd;
    std::string bytes;
  };

  LineWriter() = default;

  // Under mutex_.
  void start() {
    started_ = true;
    thread_ = std::thread([this] { run(); });
    std::atexit([] { LineWriter::instance().stop(); });
  }

  void run() {
    std::deque<Batch> taken;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !batches_.empty() || stopped_; });
      if (batches_.empty()) return;
      taken.swap(batches_);
      lock.unlock();
      // One write per batch; the bytes count against the budget until written.
      std::size_t written = 0;
      for (const Batch& batch : taken) {
        write_all(batch.fd, batch.bytes);
        written += batch.bytes.size();
      }
      taken.clear();
      lock.lock();
      held_ -= written;
      room_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;  // lines queued, or stop
  std::condition_variable room_;  // bytes written
  std::deque<Batch> batches_;     // queued, in order
  std::size_t held_ = 0;          // bytes queued or being written
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

void queue_lines(int fd, std::string_view text) { LineWriter::instance().push(fd, text); }

bool flush_queued(std::optional<std::chrono::milliseconds> limit) {
  return LineWriter::instance().flush(limit);
}

}  // namespace platform::log

namespace platform {

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace platform
