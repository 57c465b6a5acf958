#include "platform/outgoing_queue.hpp"

#include "io_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace asio = boost::asio;

OutgoingText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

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
  std::size_t limit;
  std::vector<std::size_t> sizes;  // pushed in order
  std::vector<bool> accepted;
};

class OutgoingLimit : public testing::TestWithParam<LimitCase> {};

// A push is refused while the texts already queued exceed the limit.
TEST_P(OutgoingLimit, RefusesPushesWhileOverTheByteLimit) {
  const LimitCase& c = GetParam();
  auto [tx, rx] = make_outgoing_queue(c.limit);
  std::vector<bool> accepted;
  for (std::size_t size : c.sizes) accepted.push_back(tx.push(text(std::string(size, 'x'))));
  EXPECT_EQ(accepted, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutgoingLimit,
    testing::Values(LimitCase{10, {4, 6, 1}, {true, true, true}},      // 10 queued: not over
                    LimitCase{10, {4, 6, 1, 1}, {true, true, true, false}},
                    LimitCase{10, {25, 1}, {true, false}},             // one big text passes
                    LimitCase{0, {0, 0, 1, 0}, {true, true, true, false}},
                    LimitCase{kUnlimitedBytes, {1000000, 1000000}, {true, true}}));

TEST(OutgoingQueue, DrainingMakesRoomUnderTheLimitAgain) {
  auto [tx, rx] = make_outgoing_queue(4);
  ASSERT_TRUE(tx.push(text("12345")));
  EXPECT_FALSE(tx.push(text("6")));
  std::vector<OutgoingText> out;
  ASSERT_EQ(rx.try_pop_all(out), 1u);
  EXPECT_TRUE(tx.push(text("6")));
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
    test::IoThreads pool(2);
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
}  // namespace platform
