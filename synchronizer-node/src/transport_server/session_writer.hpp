// How a WebSocket session writes to its client: whole batches of frames in gathered sends that
// never block, waits for room bounded by the write time limit, the end of a client too far
// behind (the rest of the frame under way, then a Close 1008 that says why) and the Close of
// the closing handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "synchronizer_node/transport_server/client_socket.hpp"
#include "synchronizer_node/transport_server/frame_writer.hpp"

namespace synchronizer_node::transport_server {

// The Close reason of a client closed for being too far behind: its outgoing queue passed
// the limit, or it fell behind the session updates by more than the broadcast holds.
inline constexpr std::string_view kQueueLimitReason = "message queue limit exceeded";

// How a write ended.
enum class Sent : std::uint8_t {
  written,
  failed,  // the socket reported an error
  ended,   // the connection is being ended: the client stopped reading or fell too far behind
};

// Part of one connection, on its strand; one write at a time. `socket` and `peer` (the client's
// address as log lines show it) must outlive it.
class SessionWriter {
 public:
  SessionWriter(ClientSocket& socket, const boost::asio::any_io_executor& strand, std::string_view peer,
                std::chrono::steady_clock::duration write_timeout);

  // The connection that holds this writer: the write timer's handler keeps it alive.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Sends as much of `batch` as the socket takes now, without waiting. The last transfer: its
  // error is would_block when the socket is full, another when it failed; none once all went.
  ClientSocket::Transfer send_now(FrameBatch& batch);

  // Sends every frame of `batch`. Gives up with `ended` once no byte has moved for the write
  // time limit, and, unless `closing`, once the outgoing queue has overflowed (then the frame
  // under way is finished and the Close follows it). A failure's error goes to `error`.
  boost::asio::awaitable<Sent> send(FrameBatch& batch, boost::system::error_code& error,
                                    bool closing = false);

  // Sends a Close with `code` and `reason`, then ends the sending half.
  boost::asio::awaitable<void> send_close(std::uint16_t code, std::string_view reason = {});

  // Ends a client that is too far behind: what is left of the frame begun in `under_way` goes
  // out, then a Close (1008) that says why.
  boost::asio::awaitable<void> close_too_far_behind(FrameBatch* under_way);

  // The client's queue has overflowed: the write under way is cut short.
  void on_overflow();
  bool overflowed() const noexcept { return overflowed_; }

  // The connection is ending: the write timer stops.
  void stop() noexcept { write_timer_.cancel(); }

 private:
  // Waits until the socket takes bytes again, for at most the write time limit.
  boost::asio::awaitable<boost::system::error_code> wait_for_room();

  ClientSocket& socket_;
  const std::string_view peer_;
  std::weak_ptr<void> owner_;
  boost::asio::steady_timer write_timer_;
  const std::chrono::steady_clock::duration write_timeout_;
  bool stalled_ = false;     // a wait for room reached the write time limit
  bool overflowed_ = false;
};

}  // namespace synchronizer_node::transport_server
