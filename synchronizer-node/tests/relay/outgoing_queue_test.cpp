#include "synchronizer_node/relay/outgoing_queue.hpp"

#include "../../../platform/tests/io_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace synchronizer_node::relay {
namespace {

namespace asio = boost::asio;

OutgoingText text(std::string s) { return OutgoingText::make(std::move(s)); }

std::vector<std::string> strings(const std::vector<OutgoingText>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(*t);
  return out;
}

TEST(OutgoingQueue, OnePopTakesEverythingInPushOrder) {
  auto [tx, rx] = make_outgoing_queue();
  auto [other_tx, other_rx] = make_outgoing_queue();
  const OutgoingText shared = text("tick");
  ASSERT_TRUE(tx.push(text("a")));
  ASSERT_TRUE(tx.push(shared));
  ASSERT_TRUE(other_tx.push(shared));
  ASSERT_TRUE(OutgoingSender(tx).push(text("b")));

  std::vector<OutgoingText> out{text("stale")};
  EXPECT_EQ(rx.try_pop_all(out), 3u);
  EXPECT_EQ(strings(out), (std::vector<std::string>{"a", "tick", "b"}));
  EXPECT_EQ(out[1], shared);  // the same text object, not a copy
  EXPECT_EQ(rx.try_pop_all(out), std::nullopt);
  EXPECT_TRUE(out.empty());
}

TEST(OutgoingQueue, PushFailsOnceTheConsumerHasEnded) {
  auto [tx, rx] = make_outgoing_queue();
  ASSERT_TRUE(tx.push(text("queued")));
  rx.close();
  EXPECT_FALSE(tx.push(text("late")));

  auto [tx2, rx2] = make_outgoing_queue();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.push(text("late")));
}

struct LimitCase {
  const char* name;  // the case's name in the test list
  std::size_t limit;
  std::vector<std::size_t> sizes;  // pushed in order
  std::vector<bool> accepted;
};

class OutgoingLimit : public testing::TestWithParam<LimitCase> {};

// A push that would take the unsent texts past the limit is refused, and so is every push
// after it: the queue has closed.
TEST_P(OutgoingLimit, RefusesThePushThatPassesTheLimitAndEveryOneAfter) {
  const LimitCase& c = GetParam();
  auto [tx, rx] = make_outgoing_queue(c.limit);
  std::vector<bool> accepted;
  for (std::size_t size : c.sizes) accepted.push_back(tx.push(text(std::string(size, 'x'))));
  EXPECT_EQ(accepted, c.accepted);
  const bool refused_any = std::find(c.accepted.begin(), c.accepted.end(), false) != c.accepted.end();
  EXPECT_EQ(rx.overflowed(), refused_any);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutgoingLimit,
    testing::Values(LimitCase{"ExactlyTheLimit", 10, {4, 6}, {true, true}},
                    LimitCase{"OneByteMore", 10, {4, 6, 1}, {true, true, false}},
                    LimitCase{"EmptyAfterARefusal", 10, {4, 7, 0, 1}, {true, false, false, false}},
                    LimitCase{"AloneTooLarge", 10, {11}, {false}},
                    LimitCase{"NoRoomAtAll", 0, {0, 0, 1, 0}, {true, true, false, false}},
                    LimitCase{"Unlimited", kUnlimitedBytes, {1000000, 1000000}, {true, true}}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// The relay's budget itself: 64 MiB of unsent text fits, one byte more does not. (Four
// pushes of one 16 MiB text: the queue counts every push, shared or not.)
TEST(OutgoingQueue, HoldsItsBudgetAndNotOneByteMore) {
  auto [tx, rx] = make_outgoing_queue(kOutgoingQueueBudget);
  const OutgoingText quarter = text(std::string(kOutgoingQueueBudget / 4, 'x'));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.push(quarter)) << i;
  EXPECT_FALSE(tx.push(text("x")));
  EXPECT_TRUE(rx.overflowed());
}

// What the consumer took is being written: it counts until the consumer pops again.
TEST(OutgoingQueue, TakenTextsCountUntilTheNextPop) {
  auto [tx, rx] = make_outgoing_queue(4);
  std::vector<OutgoingText> out;
  ASSERT_TRUE(tx.push(text("12")));
  ASSERT_EQ(rx.try_pop_all(out), 1u);
  EXPECT_TRUE(tx.push(text("34")));
  ASSERT_EQ(rx.try_pop_all(out), 1u);  // "12" written: only "34" counts now
  EXPECT_TRUE(tx.push(text("56")));
  EXPECT_FALSE(tx.push(text("7")));
  EXPECT_TRUE(rx.overflowed());
  EXPECT_EQ(rx.try_pop_all(out), 0u) << "an overflowed queue is closed and drops what it held";
}

// An overflow wakes a parked consumer (its pop ends with 0) and calls the notification once.
TEST(OutgoingQueue, OverflowWakesTheConsumerAndNotifiesOnce) {
  asio::io_context io;
  auto [tx, rx] = make_outgoing_queue(1);
  int notified = 0;
  rx.on_overflow([&] { ++notified; });
  std::vector<std::size_t> counts;
  auto consume = [&, &rx = rx]() -> asio::awaitable<void> {
    std::vector<OutgoingText> out;
    counts.push_back(co_await rx.pop_all(out));
  };
  asio::co_spawn(io, consume(), asio::detached);
  io.poll();
  EXPECT_FALSE(tx.push(text("too long")));
  EXPECT_FALSE(tx.push(text("too long")));
  io.run();
  EXPECT_EQ(counts, (std::vector<std::size_t>{0}));
  EXPECT_EQ(notified, 1);
}

struct CountingListener final : OutgoingListener {
  void on_queued() noexcept override { ++told; }
  int told = 0;
};

// An armed listener is told once, at the next push or the end of the last sender; arming a
// queue that holds texts fails; a listener that is gone is not told.
TEST(OutgoingQueue, AnArmedListenerIsToldOnceOfWhatComes) {
  auto [tx, rx] = make_outgoing_queue();
  auto listener = std::make_shared<CountingListener>();
  ASSERT_TRUE(rx.arm(listener));
  ASSERT_TRUE(tx.push(text("a")));
  ASSERT_TRUE(tx.push(text("b")));
  EXPECT_EQ(listener->told, 1);
  EXPECT_FALSE(rx.arm(listener)) << "texts are waiting";
  std::vector<OutgoingText> out;
  ASSERT_EQ(rx.try_pop_all(out), 2u);
  ASSERT_TRUE(rx.arm(listener));
  { auto gone = std::move(tx); }
  EXPECT_EQ(listener->told, 2) << "the last sender's end is news too";

  auto [tx2, rx2] = make_outgoing_queue();
  auto dropped = std::make_shared<CountingListener>();
  ASSERT_TRUE(rx2.arm(dropped));
  dropped.reset();
  EXPECT_TRUE(tx2.push(text("c")));
}

TEST(OutgoingQueue, PopAllEndsWithZeroOnceEverySenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_outgoing_queue();
  std::vector<std::size_t> counts;
  auto consume = [&, &rx = rx]() -> asio::awaitable<void> {
    std::vector<OutgoingText> out;
    for (;;) {
      const std::size_t n = co_await rx.pop_all(out);
      counts.push_back(n);
      if (n == 0) co_return;
    }
  };
  asio::co_spawn(io, consume(), asio::detached);
  io.poll();  // parked: nothing queued yet
  ASSERT_TRUE(tx.push(text("last")));
  { auto gone = std::move(tx); }
  io.run();
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0}));
}

// A consumer parked on its worker is woken by producers on other threads; nothing is
// lost and each producer's texts stay in its order.
TEST(OutgoingQueue, ParkedConsumerGetsEveryTextFromManyThreads) {
  constexpr int kProducers = 4;
  constexpr int kTexts = 1000;
  auto [tx, rx] = make_outgoing_queue();
  std::vector<std::vector<int>> got(kProducers);
  auto consume = [&, &rx = rx]() -> asio::awaitable<void> {
    std::vector<OutgoingText> out;
    for (;;) {
      const std::size_t n = co_await rx.pop_all(out);
      if (n == 0) co_return;
      for (const auto& t : out) {
        got[(*t)[0] - 'a'].push_back(std::stoi(t->substr(1)));
      }
    }
  };
  {
    platform::test::IoThreads pool(2);
    asio::co_spawn(pool.io(), consume(), asio::detached);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([sender = tx, p] {
        for (int i = 0; i < kTexts; ++i) {
          EXPECT_TRUE(sender.push(text(std::to_string(i).insert(0, 1, char('a' + p)))));
        }
      });
    }
    for (auto& producer : producers) producer.join();
    auto gone = std::move(tx);
  }
  std::vector<int> expected(kTexts);
  std::iota(expected.begin(), expected.end(), 0);
  for (const auto& values : got) EXPECT_EQ(values, expected);
}

}  // namespace
}  // namespace synchronizer_node::relay
