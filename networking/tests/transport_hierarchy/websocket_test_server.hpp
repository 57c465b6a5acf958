// A WebSocket server on Beast for the connect tests: it echoes binary messages and records
// how each connection ended.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

namespace networking::test_support {

// Every piece of server state lives in one shared State. The accept loop and each session hold
// their own shared_ptr to it, so they can outlive this object. Destruction only closes the
// acceptor; sessions already running go on until their peer ends them.
class WebSocketTestServer {
 public:
  // Listens on a free port of 127.0.0.1; serves on `executor` until destroyed.
  explicit WebSocketTestServer(const boost::asio::any_io_executor& executor)
      : state_(std::make_shared<State>(executor)) {
    // The accept loop runs detached on `executor`. It keeps `state_` alive through its own copy of
    // the pointer.
    boost::asio::co_spawn(executor, serve(state_), boost::asio::detached);
  }
  ~WebSocketTestServer() {
    boost::system::error_code ignored;
    // Closing the acceptor completes the pending async_accept in serve with an error, which ends
    // that loop. The error is discarded so the destructor cannot throw.
    state_->acceptor.close(ignored);
  }

  std::string url() const {
    // The acceptor was bound to port 0, so the port the system chose is read back here.
    return fmt::format("ws://127.0.0.1:{}/ws", state_->acceptor.local_endpoint().port());
  }
  // The close code each finished connection received (nullopt: it ended without a Close).
  std::vector<std::optional<int>> ended() const {
    // Sessions append from the executor's threads, so the copy is taken under the mutex.
    std::lock_guard lock(state_->mutex);
    return state_->ended;
  }
  int accepted() const { return state_->accepted.load(); }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor)
        : acceptor(executor, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
    boost::asio::ip::tcp::acceptor acceptor;
    mutable std::mutex mutex;
    std::vector<std::optional<int>> ended;
    // Sessions increment this without taking the mutex, so it is atomic.
    std::atomic<int> accepted{0};
  };

  static boost::asio::awaitable<void> session(std::shared_ptr<State> state,
                                              boost::asio::ip::tcp::socket socket) {
    namespace websocket = boost::beast::websocket;
    websocket::stream<boost::beast::tcp_stream> ws(std::move(socket));
    // as_tuple turns errors into values instead of exceptions. A failed handshake ends the session
    // before it is counted or recorded in `ended`.
    auto [accept_error] = co_await ws.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (accept_error) co_return;
    ++state->accepted;
    boost::beast::flat_buffer buffer;
    std::optional<int> code;
    for (;;) {
      buffer.clear();
      auto [ec, size] = co_await ws.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
      // `closed` means the peer's Close frame arrived, so its code is available from reason().
      if (ec == websocket::error::closed) {
        code = static_cast<int>(ws.reason().code);
        break;
      }
      // Any other read error leaves `code` empty, which is how an end without a Close is recorded.
      if (ec) break;
      // The reply uses the same frame type as the message just read.
      ws.binary(ws.got_binary());
      auto [write_error, written] =
          co_await ws.async_write(buffer.data(), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (write_error) break;
    }
    // Reached once per accepted session, after its loop ends, so each handshake adds exactly one
    // entry.
    std::lock_guard lock(state->mutex);
    state->ended.push_back(code);
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(state->acceptor.get_executor(), session(state, std::move(socket)),
                            boost::asio::detached);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace networking::test_support
