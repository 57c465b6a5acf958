// The thread that writes the log's lines, and the bounded queue in front of it, so that a
// statement never waits for standard output (a terminal, a pipe whose reader is slow): it queues
// its line and goes on. The queue holds at most kLogQueueBudget bytes; beyond that a statement
// waits for the writer, so no line is ever dropped. Lines of one thread keep their order.
//
// The thread starts with the first line and is never destroyed (threads that outlive main may
// log during exit); at exit it writes what is queued and stops, and lines that come later are
// written by their own thread. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::log {

// The most line bytes queued for the writer thread; a statement that would pass it waits.
inline constexpr std::size_t kLogQueueBudget = std::size_t{16} << 20;

// Queues whole lines for file descriptor `fd`. A text larger than the whole budget still goes,
// once the queue is empty.
void queue_lines(int fd, std::string_view text);

// Waits until every line queued so far has been written, for at most `limit` when given; false
// when lines were still waiting then.
bool flush_queued(std::optional<std::chrono::milliseconds> limit);

}  // namespace platform::log

namespace platform {

// Writes all of `text` to file descriptor `fd` in one write(2) unless the kernel takes less;
// errors are dropped (there is nowhere left to report them).
void write_all(int fd, std::string_view text) noexcept;

}  // namespace platform
