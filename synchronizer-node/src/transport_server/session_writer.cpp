/*
 * Writes batches of WebSocket frames to a non-blocking client socket from one strand. send()
 * writes as much as the socket takes and waits for writability when it is full. A timer marks the
 * writer stalled if the wait lasts longer than the write timeout. An overflow signal makes the
 * next send close the connection instead, finishing any frame already begun and then sending a
 * close frame. Close frames bypass the overflow check by passing closing, so they can still go
 * out.
 */
#include "synchronizer_node/transport_server/session_writer.hpp"

#include <span>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "platform/log.hpp"
#include "synchronizer_node/transport_server/log_target.hpp"

namespace synchronizer_node::transport_server {

namespace asio = boost::asio;
using boost::system::error_code;
using Wait = ClientSocket::Wait;

SessionWriter::SessionWriter(ClientSocket& socket, const asio::any_io_executor& strand,
                             std::string_view peer, std::chrono::steady_clock::duration write_timeout)
    : socket_(socket), peer_(peer), write_timer_(strand), write_timeout_(write_timeout) {}

// Returns an empty Transfer once the batch is all sent, or the first transfer that moved no bytes,
// so the caller can read its error or would_block.
ClientSocket::Transfer SessionWriter::send_now(FrameBatch& batch) {
  ClientSocket::Transfer sent;
  while (!batch.sent()) {
    sent = socket_.send(batch.unsent());
    if (sent.bytes == 0) return sent;
    batch.consume(sent.bytes);
  }
  return {};
}

asio::awaitable<Sent> SessionWriter::send(FrameBatch& batch, error_code& error, bool closing) {
  for (;;) {
    // Checked on every pass, so an overflow signalled during a wait ends this send at the next
    // turn of the loop.
    if (overflowed_ && !closing) {
      co_await close_too_far_behind(&batch);
      co_return Sent::ended;
    }
    const std::span<const iovec> pieces = batch.unsent();
    if (pieces.empty()) co_return Sent::written;
    const ClientSocket::Transfer sent = socket_.send(pieces);
    if (sent.bytes > 0) {
      batch.consume(sent.bytes);
      continue;
    }
    if (sent.error && sent.error != asio::error::would_block) {
      error = sent.error;
      co_return Sent::failed;
    }
    const error_code wait_error = co_await wait_for_room();
    // Tested before wait_error, because the timer ends a stalled wait by cancelling it, which
    // would otherwise look like the overflow wake-up.
    if (stalled_) {
      LOG_WARN("Write to {} made no progress for {:g} s; closing the connection", peer_,
               std::chrono::duration<double>(write_timeout_).count());
      co_return Sent::ended;
    }
    // An aborted wait without a stall was woken by on_overflow; the loop then returns through the
    // overflow branch.
    if (wait_error && wait_error != asio::error::operation_aborted) {
      error = wait_error;
      co_return Sent::failed;
    }
  }
}

asio::awaitable<error_code> SessionWriter::wait_for_room() {
  write_timer_.expires_after(write_timeout_);
  // The lambda holds the owner alive until the timer completes; a cancelled timer reports an error
  // and leaves stalled_ untouched.
  write_timer_.async_wait([this, owner = owner_.lock()](const error_code& error) {
    if (error) return;
    stalled_ = true;
    socket_.cancel_wait(Wait::writable);
  });
  const error_code error = co_await socket_.wait(Wait::writable);
  write_timer_.cancel();
  co_return error;
}

asio::awaitable<void> SessionWriter::send_close(std::uint16_t code, std::string_view reason) {
  // The code goes first as two big-endian bytes: policy_error 1008 gives 0x03, 0xF0, then the
  // reason text.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  FrameBatch close;
  close.add(FrameKind::close, payload);
  error_code ignored;
  // Our sending half is shut only after the whole close frame has gone out.
  if ((co_await send(close, ignored, true)) == Sent::written) socket_.shutdown_send();
}

asio::awaitable<void> SessionWriter::close_too_far_behind(FrameBatch* under_way) {
  LOG_WARN("Closing the connection of {}: {}", peer_, kQueueLimitReason);
  if (under_way) {
    // Finishing just the frame already under way keeps the stream well framed before the close
    // frame; if even that fails, no close is sent.
    under_way->keep_only_the_frame_begun();
    error_code ignored;
    if ((co_await send(*under_way, ignored, true)) != Sent::written) co_return;
  }
  co_await send_close(boost::beast::websocket::close_code::policy_error, kQueueLimitReason);
}

void SessionWriter::on_overflow() {
  overflowed_ = true;
  // Wakes a sender blocked on writability so it sees the flag at once.
  socket_.cancel_wait(Wait::writable);
}

}  // namespace synchronizer_node::transport_server
