/*
 * Checks that check_status finishes within its request timeout when the node's API never answers.
 * SilentNode runs a small HTTP server on its own thread; it answers chosen paths and holds every
 * other request open without reply. Each case runs check_status against it on a separate
 * io_context, then checks whether it returned or threw and the single status line it logged.
 */
#include "synchronizer_node/main/status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Completion handler for co_spawn. An exception escaping a server coroutine is rethrown out of
// io_.run() on the server thread instead of being dropped silently.
void rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

// A node API that answers the paths in `answered` with an empty JSON object and leaves every
// other request unanswered, connection open.
class SilentNode {
 public:
  explicit SilentNode(std::set<std::string> answered)
      : answered_(std::move(answered)), acceptor_(io_, {asio::ip::make_address("127.0.0.79"), 0}) {
    asio::co_spawn(io_, accept_loop(), rethrow);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentNode() {
    // Stopping io_ abandons the pending accept and reads. The join then waits for the thread
    // before the members it uses are destroyed.
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return fmt::format("http://127.0.0.79:{}", acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), rethrow);
    }
  }

  // Reads one request head at a time, up to the blank line. The path is the second space-separated
  // word of the request line; for "GET /health HTTP/1.1" it is "/health".
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                     "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string line = buffer.substr(0, buffer.find("\r\n"));
      // `n` counts bytes up to and including the delimiter, so bytes of a following request
      // already read stay in the buffer.
      buffer.erase(0, n);
      std::string path = line.substr(line.find(' ') + 1);
      path.erase(path.find(' '));
      // Looping back to read again blocks until the client sends more or closes, so the request
      // never gets a reply.
      if (!answered_.contains(path)) continue;  // the next read waits for the client to leave
      co_await asio::async_write(
          socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")),
          asio::as_tuple(asio::use_awaitable));
    }
  }

  std::set<std::string> answered_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct TimeoutCase {
  std::set<std::string> answered;
  std::string log_line;
  bool fails;
};

TEST(CheckStatus, AnswerThatNeverComesIsBoundedByTheRequestTimeout) {
  // With nothing answered, the first request times out, and check_status logs "not responding"
  // without throwing. With only /health answered, the healthy line is logged, and the /status
  // request that follows times out and is thrown with its URL.
  const TimeoutCase cases[] = {
      {{}, "❌ Synchronizer is not responding", false},
      {{"/health"}, "✅ Synchronizer is healthy", true},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.log_line);
    SilentNode node(c.answered);
    platform::log::CapturedLog log("info");
    asio::io_context io;
    auto done = asio::co_spawn(io, check_status(StatusArgs{.api_endpoint = node.url()}, 200ms),
                               asio::use_future);
    // Five seconds is far beyond the 200 ms limit, so a request that is not bounded shows up as an
    // unfinished future rather than a hang.
    io.run_for(5s);  // far beyond the timeout: an unbounded request fails here, not by hanging
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    if (c.fails) {
      try {
        done.get();
        ADD_FAILURE() << "no error";
      } catch (const platform::Error& e) {
        EXPECT_EQ(e.message(),
                  fmt::format("error sending request for url ({}/status): Timeout was reached",
                              node.url()));
      }
    } else {
      EXPECT_NO_THROW(done.get());
    }
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.log_line});
  }
}

}  // namespace
}  // namespace synchronizer_node
