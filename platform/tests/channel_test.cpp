#include "platform/channel.hpp"

#include "io_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace asio = boost::asio;

TEST(Channel, TrySendFillsTheCapacityThenReportsFull) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  int third = 3;
  auto full = tx.try_send(third);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ChannelErrc::full);

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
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
    const bool sent = co_await sender.send(value);
    if (sent) completed.push_back(value);
  };
  asio::co_spawn(io, send(tx, "b"), asio::detached);
  asio::co_spawn(io, send(tx, "c"), asio::detached);
  io.poll();
  EXPECT_TRUE(completed.empty());
  EXPECT_EQ(tx.try_send(std::string("x")).error(), ChannelErrc::full);  // no passing

  std::vector<std::string> received;
  auto receive = [&, &rx = rx]() -> asio::awaitable<void> {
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
  EXPECT_FALSE(parked_result);

  { auto gone = std::move(rx); }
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
    auto copy = tx;
    ASSERT_TRUE(copy.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    auto gone = std::move(tx);
  }
  asio::co_spawn(io, receive(), asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Channel, ManyProducersOneConsumerLoseNothingAndKeepEachOrder) {
  constexpr int kProducers = 4;
  constexpr int kValues = 500;
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);
  std::vector<std::vector<int>> got(kProducers);
  auto produce = [](ChannelSender<std::pair<int, int>> sender, int id) -> asio::awaitable<void> {
    for (int i = 0; i < kValues; ++i) co_await sender.send({id, i});
  };
  auto consume = [&, &rx = rx]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await rx.recv();
      if (!item) co_return;
      got[item->first].push_back(item->second);
    }
  };
  {
    test::IoThreads pool(4);
    asio::co_spawn(pool.io(), consume(), asio::detached);
    for (int id = 0; id < kProducers; ++id) asio::co_spawn(pool.io(), produce(tx, id), asio::detached);
    auto gone = std::move(tx);
  }
  std::vector<int> expected(kValues);
  std::iota(expected.begin(), expected.end(), 0);
  for (const auto& values : got) EXPECT_EQ(values, expected);
}

}  // namespace
}  // namespace platform
