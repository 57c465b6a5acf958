// Shared pieces of the transport tests: the example message, loopback TCP pairs and a runtime
// that runs a test body to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "networking/transport_hierarchy.hpp"
#include "platform/rfc3339.hpp"
#include "platform/runtime.hpp"

namespace networking::test_support {

// id 1, payload AB, 2024-01-02T03:04:05Z: 45 bytes encoded.
inline TransportMessage example_message() {
  TransportMessage message;
  message.id = 1;
  message.payload = {0xAB};
  message.timestamp = *platform::RecordTime::from(*platform::parse_rfc3339("2024-01-02T03:04:05Z"));
  return message;
}

inline TransportMessage message_of(std::uint64_t id, std::size_t size) {
  TransportMessage message;
  message.id = id;
  message.payload.resize(size);
  for (std::size_t i = 0; i < size; ++i) message.payload[i] = static_cast<std::uint8_t>(i * 7 + id);
  message.timestamp = platform::RecordTime::now();
  return message;
}

// Runs the coroutine `body()` returns on a runtime of two workers, to its end.
template <class Body>
void run(Body body) {
  platform::Runtime runtime(2);
  runtime.block_on(body());
}

// The TransportError that `operation` throws; a test failure when it succeeds.
template <class Awaitable>
boost::asio::awaitable<TransportError> failure_of(Awaitable operation) {
  try {
    co_await std::move(operation);
  } catch (const TransportError& error) {
    co_return error;
  }
  ADD_FAILURE() << "the operation succeeded";
  co_return TransportError(TransportErrorKind::channel, "");
}

// The same, expecting the error to be of `kind`; its text.
template <class Awaitable>
boost::asio::awaitable<std::string> failure_of(Awaitable operation, TransportErrorKind kind) {
  const TransportError error = co_await failure_of(std::move(operation));
  EXPECT_EQ(error.kind(), kind) << error.message();
  co_return error.message();
}

// Two ends of one loopback TCP connection.
inline boost::asio::awaitable<std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket>>
tcp_pair() {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(client), std::move(server)};
}

// Waits, without holding up the caller's executor, until `done()` holds; false after
// `timeout`. For conditions that another thread makes true (a test server's observations).
inline boost::asio::awaitable<bool> eventually(std::function<bool()> done,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Runs `first` and `second` at once on the caller's executor and waits for both; an exception
// of either is rethrown (the first one's when both failed).
inline boost::asio::awaitable<void> both(boost::asio::awaitable<void> first,
                                         boost::asio::awaitable<void> second) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto [order, first_error, second_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(first), asio::deferred),
          asio::co_spawn(executor, std::move(second), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (first_error) std::rethrow_exception(first_error);
  if (second_error) std::rethrow_exception(second_error);
}

}  // namespace networking::test_support
