/*
 * Tests a bounded channel made by make_channel, which returns a copyable sender and one receiver.
 * Values wait in a buffer of the given capacity. try_send reports full at once, while the
 * coroutine send and the thread-blocking send_blocking wait for room and are admitted in arrival
 * order. Dropping the receiver fails every current and later send. Dropping every sender lets the
 * receiver drain the buffer and then get an empty result. The multi-threaded runs check that
 * nothing is lost and that each sender's own order is kept.
 */
#include "platform/channel.hpp"

#include "io_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace asio = boost::asio;

TEST(Channel, TrySendFillsTheCapacityThenReportsFull) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  int third = 3;
  // The same variable is sent again further down, once a receive has made room.
  auto full = tx.try_send(third);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ChannelErrc::full);

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  // Taking one value frees exactly one slot of the two.
  EXPECT_TRUE(tx.try_send(third));
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(*rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv().error(), ChannelErrc::empty);
}

// Senders waiting for room are admitted in arrival order as the receiver takes values.
TEST(Channel, FullSendsWaitAndAreAdmittedInOrder) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send(std::string("a")));
  std::vector<std::string> completed;
  auto send = [&](ChannelSender<std::string> sender, std::string value) -> asio::awaitable<void> {
    // send yields false when the value cannot be delivered; only delivered values are recorded.
    const bool sent = co_await sender.send(value);
    if (sent) completed.push_back(value);
  };
  asio::co_spawn(io, send(tx, "b"), asio::detached);
  asio::co_spawn(io, send(tx, "c"), asio::detached);
  // poll runs both senders until they park, because "a" already fills the one-slot buffer.
  io.poll();
  EXPECT_TRUE(completed.empty());
  EXPECT_EQ(tx.try_send(std::string("x")).error(), ChannelErrc::full);  // no passing

  std::vector<std::string> received;
  auto receive = [&, &rx = rx]() -> asio::awaitable<void> {
    // Each receive frees the single slot for the oldest waiting sender, so b is admitted before c.
    for (int i = 0; i < 3; ++i) received.push_back(*co_await rx.recv());
  };
  asio::co_spawn(io, receive(), asio::detached);
  io.run();
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(completed, (std::vector<std::string>{"b", "c"}));
}

TEST(Channel, ReceiverGoneFailsEverySendIncludingWaitingOnes) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::optional<bool> parked_result;
  auto send = [&, &tx = tx]() -> asio::awaitable<void> { parked_result = co_await tx.send(2); };
  asio::co_spawn(io, send(), asio::detached);
  io.poll();
  // The send is still parked: the buffer holds 1 and nothing has received.
  EXPECT_FALSE(parked_result);

  { auto gone = std::move(rx); }
  // The receiver was destroyed in the block above; run lets the parked send resume, and it reports
  // false.
  io.run();
  EXPECT_EQ(parked_result, false);
  EXPECT_EQ(tx.try_send(3).error(), ChannelErrc::closed);
}

TEST(Channel, EverySenderGoneEndsTheReceiverAfterTheBuffer) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(4);
  std::vector<std::optional<int>> got;
  auto receive = [&, &rx = rx]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(co_await rx.recv());
  };
  {
    // Both the copy and the original send, then both are destroyed before the receiver starts: the
    // copy at the end of the block, the original through gone.
    auto copy = tx;
    ASSERT_TRUE(copy.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    auto gone = std::move(tx);
  }
  asio::co_spawn(io, receive(), asio::detached);
  io.run();
  // The third recv gives nullopt only because the buffer is empty and no sender remains.
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Channel, ManyProducersOneConsumerLoseNothingAndKeepEachOrder) {
  constexpr int kProducers = 4;
  constexpr int kValues = 500;
  // Capacity 8 is far below the 2000 values in total, so producers park again and again.
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);
  std::vector<std::vector<int>> got(kProducers);
  auto produce = [](ChannelSender<std::pair<int, int>> sender, int id) -> asio::awaitable<void> {
    for (int i = 0; i < kValues; ++i) co_await sender.send({id, i});
  };
  auto consume = [&, &rx = rx]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) co_return;
      // first is the producer id and indexes got; second is that producer's sequence number.
      got[item->first].push_back(item->second);
    }
  };
  {
    test::IoThreads pool(4);
    asio::co_spawn(pool.io(), consume(), asio::detached);
    for (int id = 0; id < kProducers; ++id) asio::co_spawn(pool.io(), produce(tx, id), asio::detached);
    // Producers hold their own copies, so once the test's sender is dropped here the channel
    // closes only after the last producer finishes, which ends consume.
    auto gone = std::move(tx);
  }
  std::vector<int> expected(kValues);
  std::iota(expected.begin(), expected.end(), 0);
  for (const auto& values : got) EXPECT_EQ(values, expected);
}


// A thread blocked in send_blocking holds its value until the receiver makes room, and takes
// its turn behind a coroutine that was parked first.
TEST(Channel, SendBlockingWaitsForRoomInArrivalOrder) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  // With capacity 1 this fills the buffer without blocking.
  ASSERT_TRUE(tx.send_blocking(1));
  std::optional<bool> parked;
  auto send = [&, &tx = tx]() -> asio::awaitable<void> { parked = co_await tx.send(2); };
  asio::co_spawn(io, send(), asio::detached);
  // poll parks the coroutine's send of 2 behind the full buffer before the thread starts.
  io.poll();

  std::atomic<bool> returned = false;
  std::thread blocked([&, &tx = tx] {
    EXPECT_TRUE(tx.send_blocking(3));
    returned = true;
  });
  // The sleep gives the thread time to block inside send_blocking behind the parked coroutine.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());

  std::vector<int> got;
  auto receive = [&, &rx = rx]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.recv());
  };
  asio::co_spawn(io, receive(), asio::detached);
  // restart is needed because a poll that ran out of ready work leaves the context stopped, and
  // run would otherwise return at once.
  io.restart();
  io.run();
  blocked.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(parked, true);
  EXPECT_TRUE(returned.load());
}

// Dropping the receiver releases every blocked thread with false; later sends fail at once.
TEST(Channel, SendBlockingFailsWhenTheReceiverGoes) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send_blocking(1));
  std::vector<std::thread> blocked;
  std::atomic<int> failed = 0;
  for (int i = 0; i < 3; ++i) {
    // The three threads send 10, 11 and 12, all blocked behind the full buffer.
    blocked.emplace_back([&, &tx = tx, i] {
      if (!tx.send_blocking(10 + i)) ++failed;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(failed.load(), 0);
  { auto gone = std::move(rx); }
  for (auto& thread : blocked) thread.join();
  EXPECT_EQ(failed.load(), 3);
  // With the receiver gone, a send fails at once instead of blocking.
  EXPECT_FALSE(tx.send_blocking(4));
}

// Threads and coroutines sending at once through one small buffer lose nothing and keep each
// sender's order.
TEST(Channel, SendBlockingThreadsAndCoroutinesLoseNothing) {
  static constexpr int kThreads = 3;
  static constexpr int kValues = 400;
  auto [tx, rx] = make_channel<std::pair<int, int>>(4);
  // Slots 0 to 2 hold the threads' values and slot kThreads holds the coroutine producer's.
  std::vector<std::vector<int>> got(kThreads + 1);
  auto consume = [&, &rx = rx]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) co_return;
      got[item->first].push_back(item->second);
    }
  };
  auto produce = [](ChannelSender<std::pair<int, int>> sender) -> asio::awaitable<void> {
    for (int i = 0; i < kValues; ++i) co_await sender.send({kThreads, i});
  };
  {
    test::IoThreads pool(2);
    asio::co_spawn(pool.io(), consume(), asio::detached);
    asio::co_spawn(pool.io(), produce(tx), asio::detached);
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
      threads.emplace_back([&tx = tx, id] {
        for (int i = 0; i < kValues; ++i) EXPECT_TRUE(tx.send_blocking({id, i}));
      });
    }
    // The threads use tx by reference, so they must be joined before tx is moved away and dropped.
    for (auto& thread : threads) thread.join();
    auto gone = std::move(tx);
  }
  std::vector<int> expected(kValues);
  std::iota(expected.begin(), expected.end(), 0);
  for (const auto& values : got) EXPECT_EQ(values, expected);
}

}  // namespace
}  // namespace platform
