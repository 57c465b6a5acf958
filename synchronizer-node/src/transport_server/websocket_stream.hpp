// The byte stream under a client's WebSocket, and the writer of the frames the node sends.
//
// Beast reads the connection (frames, control frames, the closing handshake) and answers a
// Ping with a Pong and a Close with a Close by itself, from inside its read. Everything else
// the node sends it frames itself: a server's frames are not masked, so a frame is a header of
// 2 to 10 bytes in front of the payload, and a whole batch of texts goes out in one gathered
// write with the shared texts as they are, not copied. Both kinds of write pass through one
// gate in ClientStream, so that Beast's frames never land inside the node's and vice versa.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace synchronizer_node::transport_server {

// Beast's next layer: the accepted TCP socket plus the write gate. Lives inside the WebSocket
// stream and is used only from the connection's strand (the socket's executor), like the
// stream itself.
//
// At most one write holds the gate and at most one waits for it: Beast writes one frame at a
// time (its own write lock), and the connection's loop one batch at a time.
class ClientStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  explicit ClientStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  // The lowest layer: Beast closes it when its handshake time limit runs out.
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast's writes (the handshake answer, a Pong, a Close). Writes all of `buffers` while
  // holding the gate, so one call is one whole frame on the wire.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        GatedWrite<ConstBuffers>{*this, buffers}, token, socket_);
  }

  // The gate, for the node's own frame writes. lock_writes completes once the caller holds
  // it; unlock_writes hands it to the writer waiting, if any.
  boost::asio::awaitable<void> lock_writes();
  void unlock_writes();

 private:
  template <class ConstBuffers>
  struct GatedWrite {
    ClientStream& stream;
    ConstBuffers buffers;
    enum class Step { start, waited, writing } step = Step::start;

    // First call, and the resumption once the gate was handed over.
    template <class Self>
    void operator()(Self& self) {
      if (step == Step::start && stream.writing_) {
        step = Step::waited;
        stream.wait_for_gate(boost::asio::any_completion_handler<void()>(std::move(self)));
        return;
      }
      stream.writing_ = true;
      step = Step::writing;
      boost::asio::async_write(stream.socket_, buffers, std::move(self));
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code error, std::size_t written) {
      stream.unlock_writes();
      self.complete(error, written);
    }
  };

  void wait_for_gate(boost::asio::any_completion_handler<void()> resume);

  boost::asio::ip::tcp::socket socket_;
  bool writing_ = false;  // someone holds the gate
  // The writer waiting for the gate; unlock_writes hands it the gate and posts its resumption
  // to the strand.
  std::optional<boost::asio::any_completion_handler<void()>> next_writer_;
};

// Beast's closing handshake ends with a teardown of the next layer: that of the TCP socket.
void teardown(boost::beast::role_type role, ClientStream& stream, boost::system::error_code& error);

template <class Handler>
void async_teardown(boost::beast::role_type role, ClientStream& stream, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, stream.next_layer(),
                                          std::forward<Handler>(handler));
}

// The client's WebSocket. The node offers no compression.
using WebSocket = boost::beast::websocket::stream<ClientStream, false>;

// A strand of `executor` for one connection. Of the io_context's own executor when that is
// what `executor` holds: such a strand is small enough to sit inside each any_io_executor that
// copies it (every socket, timer and coroutine of the connection) instead of on the heap.
boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& executor);

// The buffer one message is read into, as a string. Beast sizes the first read of a message by
// the room the buffer offers; while it is empty this one offers a single byte, so the read
// that waits on an idle connection holds no buffer of its own. Once the message has begun it
// grows as Beast asks.
class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return size_ == 0 ? 1 : text_.max_size(); }
  std::size_t capacity() const noexcept { return text_.capacity(); }
  const_buffers_type data() const noexcept { return {text_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    text_.resize(size_ + n);
    return {text_.data() + size_, n};
  }
  void commit(std::size_t n) noexcept {
    size_ += std::min(n, text_.size() - size_);
    text_.resize(size_);
  }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    text_.erase(0, n);
    size_ -= n;
  }

  // The message read; leaves the buffer empty.
  std::string release() {
    text_.resize(size_);
    size_ = 0;
    return std::move(text_);
  }

 private:
  std::string text_;
  std::size_t size_ = 0;  // committed bytes; text_ may hold prepared ones beyond
};

// The frame kinds the node writes itself.
enum class FrameKind : std::uint8_t { text = 0x1, ping = 0x9 };

// A frame header: FIN set, no mask, the payload length in the shortest of the three forms.
struct FrameHeader {
  std::array<std::uint8_t, 10> bytes;
  std::uint8_t size;
};
FrameHeader frame_header(FrameKind kind, std::size_t payload_size);

// One gathered write of whole frames, each a header built here in front of a payload that the
// caller keeps alive until the write completes.
class FrameBatch {
 public:
  void add(FrameKind kind, std::string_view payload);
  bool empty() const noexcept { return headers_.empty(); }
  std::size_t frames() const noexcept { return headers_.size(); }

  // Writes every frame added, in order, as one write holding the socket's write gate, then
  // empties the batch. Once Beast has begun the closing handshake nothing more may be sent:
  // then it writes nothing and gives websocket::error::closed, and the read in progress ends
  // with how the connection closed. Resumes on the connection's strand.
  boost::asio::awaitable<boost::system::error_code> write(WebSocket& ws);

 private:
  std::vector<FrameHeader> headers_;
  std::vector<std::string_view> payloads_;
  std::vector<iovec> pieces_;  // built at write time, when the headers no longer move
};

// Sends every byte of `pieces` on `socket`: gathered sends of up to IOV_MAX pieces, without
// waiting while the socket takes them, and waiting for room only when it does not. `pieces`
// is consumed. Nothing else may write to the socket meanwhile.
boost::asio::awaitable<boost::system::error_code> send_all(boost::asio::ip::tcp::socket& socket,
                                                          std::vector<iovec>& pieces);

}  // namespace synchronizer_node::transport_server
