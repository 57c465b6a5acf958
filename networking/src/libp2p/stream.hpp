// A negotiated stream of a connection, as protocols see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "networking/libp2p/peer_id.hpp"

namespace networking::libp2p {

class Connection;
using ConnectionId = std::uint64_t;

enum class StreamErrc {
  reset = 1,             // the stream was reset, by either side
  connection_closed,     // the connection ended
  write_closed,          // close() was called before the write
  too_many_streams,      // the connection holds as many streams as it allows
  not_supported,         // the peer supports none of the protocols asked for
  negotiation_failed,    // the peer broke multistream-select
  timed_out,             // negotiation did not finish in time
  no_connection,         // the peer could not be reached
};

const boost::system::error_category& stream_category() noexcept;
inline boost::system::error_code make_error_code(StreamErrc e) noexcept {
  return {static_cast<int>(e), stream_category()};
}

// A move-only handle. The operations may be awaited from any executor: they hop to the
// connection's strand and complete back on the caller's executor. One read and one write may
// be pending at a time. They cannot be cancelled; reset() (from a timer, say) ends them with
// StreamErrc::reset. Dropping the handle resets the stream unless both directions ended.
class Stream {
 public:
  Stream() = default;
  Stream(Stream&& other) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  explicit operator bool() const noexcept { return connection_ != nullptr; }
  const std::string& protocol() const noexcept { return protocol_; }
  const PeerId& peer() const noexcept;
  ConnectionId connection_id() const noexcept;

  // Waits for data and copies up to out.size() bytes of it; 0 without an error once the
  // peer has closed its direction and everything was read.
  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out,
                                                boost::system::error_code& error);
  // Waits for data and swaps all of it into `out` (a buffer handed back keeps its
  // capacity); `out` empty without an error once the peer has closed its direction.
  boost::asio::awaitable<void> read_chunk(std::vector<std::uint8_t>& out,
                                          boost::system::error_code& error);
  // Completes when all of `data` is queued for sending (the peer's window and the
  // connection's write queue hold it back, never more).
  boost::asio::awaitable<void> write(std::span<const std::uint8_t> data,
                                     boost::system::error_code& error);
  // write(), then close(), the FIN right behind the last data frame: a whole request or answer
  // leaves in one write.
  boost::asio::awaitable<void> write_and_close(std::span<const std::uint8_t> data,
                                               boost::system::error_code& error);
  // Ends our direction (FIN); reading goes on.
  void close();
  // Ends both directions at once (RST) and wakes pending operations.
  void reset();

 private:
  friend class Connection;
  Stream(std::shared_ptr<Connection> connection, std::uint32_t id)
      : connection_(std::move(connection)), id_(id) {}
  boost::asio::awaitable<void> write_with(std::span<const std::uint8_t> data,
                                          boost::system::error_code& error, bool fin);

  std::shared_ptr<Connection> connection_;
  std::uint32_t id_ = 0;
  std::string protocol_;
  // Bytes read past the end of the negotiation, handed out before anything else.
  std::vector<std::uint8_t> unread_;
  std::size_t unread_offset_ = 0;
};

}  // namespace networking::libp2p

template <>
struct boost::system::is_error_code_enum<networking::libp2p::StreamErrc> : std::true_type {};
