/*
 * Implements the write side of a client's WebSocket: a gate through which Beast's own frame writes
 * and the node's batched writes take turns on one socket, the encoding of unmasked frame headers,
 * and the gathered send of a batch. FrameBatch::write builds its iovecs, takes the gate with
 * lock_writes, checks that the stream is still open, hands the pieces to send_all, then calls
 * unlock_writes, which passes the gate straight to a waiting writer if there is one. Everything
 * runs on the connection's strand, so the gate's flag and its single waiter are read and changed
 * without a lock.
 */
#include "synchronizer_node/transport_server/websocket_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

namespace synchronizer_node::transport_server {

namespace asio = boost::asio;
using boost::system::error_code;

// Takes a free gate at once; otherwise parks the coroutine as the single waiter and resumes only
// after unlock_writes has handed the gate over without clearing writing_, which the assert checks.
asio::awaitable<void> ClientStream::lock_writes() {
  if (!writing_) {
    writing_ = true;
    co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) { wait_for_gate(asio::any_completion_handler<void()>(std::move(handler))); },
      asio::use_awaitable);
  assert(writing_);
}

void ClientStream::wait_for_gate(asio::any_completion_handler<void()> resume) {
  // Only one waiter can be held; a second one here would mean two node batches or two Beast frames
  // were in flight at the same time.
  assert(!next_writer_);
  next_writer_.emplace(std::move(resume));
}

void ClientStream::unlock_writes() {
  assert(writing_);
  if (!next_writer_) {
    writing_ = false;
    return;
  }
  // The gate stays taken: it passes straight to the waiting writer, which resumes on the
  // connection's strand (every writer belongs to it) but not inside this call.
  asio::any_completion_handler<void()> next(std::move(*next_writer_));
  next_writer_.reset();
  // Posting rather than calling keeps the waiter's continuation out of unlock_writes' caller, for
  // example GatedWrite's completion before it reaches self.complete.
  asio::post(socket_.get_executor(), [next = std::move(next)]() mutable { std::move(next)(); });
}

asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  // Falls back to a strand of the type-erased executor when it wraps anything other than an
  // io_context executor.
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

void teardown(boost::beast::role_type role, ClientStream& stream, error_code& error) {
  boost::beast::websocket::teardown(role, stream.next_layer(), error);
}

void write_frame_header(FrameHeader& header, FrameKind kind, std::size_t payload_size) {
  // Worked cases: a 5-byte text gives 0x81 0x05 (size 2); a 300-byte text gives 0x81 126 0x01 0x2C
  // (size 4); 70000 bytes gives 127 and then eight length bytes (size 10). A ping starts with
  // 0x89.
  header.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(kind));
  if (payload_size < 126) {
    header.bytes[1] = static_cast<std::uint8_t>(payload_size);
    header.size = 2;
  } else if (payload_size <= 0xFFFF) {
    header.bytes[1] = 126;
    header.bytes[2] = static_cast<std::uint8_t>(payload_size >> 8);
    header.bytes[3] = static_cast<std::uint8_t>(payload_size);
    header.size = 4;
  } else {
    header.bytes[1] = 127;
    const auto size = static_cast<std::uint64_t>(payload_size);
    for (int i = 0; i < 8; ++i) {
      // The 64-bit length is written most significant byte first, so i = 0 takes bits 56 to 63.
      header.bytes[2 + i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
    }
    header.size = 10;
  }
}

FrameHeader frame_header(FrameKind kind, std::size_t payload_size) {
  FrameHeader header{};
  write_frame_header(header, kind, payload_size);
  return header;
}

void FrameBatch::reserve(std::size_t frames) {
  // Adds room for `frames` more beyond what the batch already holds, not a total.
  headers_.reserve(headers_.size() + frames);
  payloads_.reserve(payloads_.size() + frames);
}

void FrameBatch::add(FrameKind kind, std::string_view payload) {
  // Built where it stays, not copied in.
  write_frame_header(headers_.emplace_back(), kind, payload.size());
  // Only the view is stored; the bytes must outlive the next write().
  payloads_.push_back(payload);
}

asio::awaitable<error_code> FrameBatch::write(WebSocket& ws) {
  pieces_.clear();
  pieces_.reserve(2 * headers_.size());
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    pieces_.push_back({headers_[i].bytes.data(), headers_[i].size});
    // An empty payload adds no iovec, so an empty ping is just its 2-byte header. The const_cast
    // is needed because iovec's base pointer is non-const; sendmsg only reads it.
    if (!payloads_[i].empty()) {
      pieces_.push_back({const_cast<char*>(payloads_[i].data()), payloads_[i].size()});
    }
  }
  ClientStream& stream = ws.next_layer();
  co_await stream.lock_writes();
  error_code error;
  // Checked only after the gate is held, so a Close that Beast wrote while this batch waited is
  // seen here.
  if (!ws.is_open()) {
    error = boost::beast::websocket::error::closed;
  } else {
    error = co_await send_all(stream.next_layer(), pieces_);
  }
  stream.unlock_writes();
  // The batch is emptied whether or not the write failed, so frames are never resent on a later
  // call.
  headers_.clear();
  payloads_.clear();
  pieces_.clear();
  co_return error;
}

asio::awaitable<error_code> send_all(asio::ip::tcp::socket& socket, std::vector<iovec>& pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    if (!socket.is_open()) co_return asio::error::bad_descriptor;
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    // At most IOV_MAX pieces go to one sendmsg; any beyond that are sent on the next turn of the
    // loop.
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - first, IOV_MAX);
    // MSG_NOSIGNAL turns a peer's reset into an EPIPE error instead of SIGPIPE; MSG_DONTWAIT makes
    // a full send buffer return EAGAIN so the coroutine waits instead of blocking the thread.
    const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return error_code(errno, boost::system::system_category());
      }
      // Waits until the socket can take more, then retries the same pieces.
      auto [error] = co_await socket.async_wait(asio::socket_base::wait_write,
                                                asio::as_tuple(asio::use_awaitable));
      if (error) co_return error;
      continue;
    }
    // Drop what went out: whole pieces, then the front of a piece sent in part.
    auto left = static_cast<std::size_t>(sent);
    // Example: with pieces of 2, 5 and 4 bytes and 8 sent, the first two are dropped (left 6, then
    // 1), and the third advances by 1 byte to a length of 3.
    while (first < pieces.size() && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  pieces.clear();
  co_return error_code{};
}

}  // namespace synchronizer_node::transport_server
