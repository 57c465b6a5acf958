/*
 * Implements the Stream handle: its error category, move-assignment, destruction, and the read,
 * write, close and reset operations. Leftover negotiation bytes in unread_ are served before any
 * request goes to the connection. Each operation that needs the connection copies a raw Connection
 * pointer and the stream id, posts to the connection's strand, and parks the calling coroutine on
 * a platform Waiter that it hands to begin_read or begin_write together with pointers to where the
 * result goes. The destructor, close() and reset() post without waiting, and the posted lambda
 * holds a shared_ptr so the connection outlives the call.
 */
#include "networking/libp2p/stream.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "networking/libp2p/connection.hpp"
#include "platform/waiter.hpp"

namespace networking::libp2p {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Turns StreamErrc values into messages; stream_category() hands out its single instance.
class StreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "libp2p stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamErrc>(value)) {
      case StreamErrc::reset: return "stream reset";
      case StreamErrc::connection_closed: return "connection closed";
      case StreamErrc::write_closed: return "stream closed for writing";
      case StreamErrc::too_many_streams: return "too many streams on the connection";
      case StreamErrc::not_supported: return "protocol not supported by the peer";
      case StreamErrc::negotiation_failed: return "protocol negotiation failed";
      case StreamErrc::timed_out: return "protocol negotiation timed out";
      case StreamErrc::no_connection: return "no connection to the peer";
    }
    // Reached only for values outside the enum, since every enumerator's case returns.
    return "unknown stream error";
  }
};

}  // namespace

const boost::system::error_category& stream_category() noexcept {
  // A function-local static, created on first use, so every error_code made by make_error_code
  // refers to this same category object.
  static const StreamCategory category;
  return category;
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // Moving the current state into a local means its destructor releases the old stream (posting
    // release_stream) at the end of this block, after the fields have been taken from `other`.
    Stream old(std::move(*this));
    connection_ = std::move(other.connection_);
    id_ = other.id_;
    protocol_ = std::move(other.protocol_);
    unread_ = std::move(other.unread_);
    unread_offset_ = other.unread_offset_;
  }
  return *this;
}

Stream::~Stream() {
  // A default-constructed or moved-from handle holds no connection and has nothing to release.
  if (!connection_) return;
  // The strand is copied first because connection_ is moved into the lambda in the same call, and
  // the order in which arguments are evaluated is unspecified.
  const Connection::Strand strand = connection_->strand();
  asio::post(strand, [connection = std::move(connection_), id = id_] {
    connection->release_stream(id);
  });
}

const PeerId& Stream::peer() const noexcept { return connection_->info().peer; }

ConnectionId Stream::connection_id() const noexcept { return connection_->info().id; }

asio::awaitable<std::size_t> Stream::read_some(std::span<std::uint8_t> out, error_code& error) {
  error = {};
  // Example: 10 leftover bytes, offset 4, out.size() 4: copies 4 and the offset becomes 8; the
  // next call copies 2 and empties the buffer.
  if (unread_offset_ < unread_.size()) {
    const std::size_t n = std::min(out.size(), unread_.size() - unread_offset_);
    std::copy_n(unread_.begin() + static_cast<std::ptrdiff_t>(unread_offset_), n, out.begin());
    unread_offset_ += n;
    if (unread_offset_ == unread_.size()) {
      // Once consumed, buffer and offset go back to empty so later reads go to the connection.
      unread_ = {};
      unread_offset_ = 0;
    }
    co_return n;
  }
  if (!connection_) {  // a stream that never opened
    error = StreamErrc::no_connection;
    co_return 0;
  }
  std::size_t count = 0;
  Connection* connection = connection_.get();
  const std::uint32_t id = id_;
  // The coroutine stays suspended until the waiter is woken, so `out`, `count` and `error`,
  // captured by reference, stay valid for the connection to fill.
  co_await platform::park([&](platform::Waiter* waiter) {
    asio::post(connection->strand(),
               [&, connection, id, waiter = platform::PostedWaiter(waiter)]() mutable {
                 connection->begin_read(id, {waiter.take(), out, nullptr, &count, &error});
               });
  });
  co_return count;
}

asio::awaitable<void> Stream::read_chunk(std::vector<std::uint8_t>& out, error_code& error) {
  error = {};
  if (unread_offset_ < unread_.size()) {
    out.assign(unread_.begin() + static_cast<std::ptrdiff_t>(unread_offset_), unread_.end());
    unread_ = {};
    unread_offset_ = 0;
    co_return;
  }
  if (!connection_) {
    error = StreamErrc::no_connection;
    co_return;
  }
  std::size_t count = 0;
  Connection* connection = connection_.get();
  const std::uint32_t id = id_;
  co_await platform::park([&](platform::Waiter* waiter) {
    asio::post(connection->strand(),
               [&, connection, id, waiter = platform::PostedWaiter(waiter)]() mutable {
                 // An empty span and a vector pointer: the connection fills `out` instead of a
                 // span; the count is not returned to the caller.
                 connection->begin_read(id, {waiter.take(), {}, &out, &count, &error});
               });
  });
}

asio::awaitable<void> Stream::write(std::span<const std::uint8_t> data, error_code& error) {
  return write_with(data, error, false);
}

asio::awaitable<void> Stream::write_and_close(std::span<const std::uint8_t> data, error_code& error) {
  return write_with(data, error, true);
}

asio::awaitable<void> Stream::write_with(std::span<const std::uint8_t> data, error_code& error, bool fin) {
  error = {};
  if (!connection_) {
    error = StreamErrc::no_connection;
    co_return;
  }
  Connection* connection = connection_.get();
  const std::uint32_t id = id_;
  co_await platform::park([&](platform::Waiter* waiter) {
    asio::post(connection->strand(),
               [&, connection, id, fin, waiter = platform::PostedWaiter(waiter)]() mutable {
                 // `fin` asks the connection to send FIN after the data; `data` stays referenced
                 // until the waiter wakes.
                 connection->begin_write(id, {waiter.take(), data, &error, fin});
               });
  });
}

void Stream::close() {
  if (!connection_) return;
  // The lambda copies the shared_ptr, so the handle may be dropped right after this call.
  asio::post(connection_->strand(),
                 [connection = connection_, id = id_] { connection->close_stream(id); });
}

void Stream::reset() {
  if (!connection_) return;
  asio::post(connection_->strand(),
                 [connection = connection_, id = id_] { connection->reset_stream(id); });
}

}  // namespace networking::libp2p
