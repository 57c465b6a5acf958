/*
 * Tests a bounded broadcast channel in which each receiver gets every value sent after it
 * subscribed, in send order. When more values go unread than the capacity, the receiver reports
 * lag once and then resumes from the oldest value still held. The stream reports closed only after
 * every copy of the sender is gone and the held values have been read. Each held value is released
 * once every receiver has read it or been dropped. One test has coroutine receivers parked on
 * several threads, woken by a sender on yet another thread.
 */
#include "platform/broadcast.hpp"

#include "io_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <numeric>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace asio = boost::asio;

// Renders try_recv results until the receiver is empty or closed: "1 2 lagged closed".
std::string drain(BroadcastReceiver<int>& rx) {
  // Lagged does not end the rendering, so a lag appears as one word among the values; any other
  // error is the last word.
  std::string out;
  for (;;) {
    auto r = rx.try_recv();
    if (!out.empty()) out += ' ';
    if (r) {
      out += std::to_string(*r);
      continue;
    }
    if (r.error() == ChannelErrc::lagged) {
      out += "lagged";
      continue;
    }
    out += r.error() == ChannelErrc::closed ? "closed" : "empty";
    return out;
  }
}

TEST(Broadcast, ReceiverSeesOnlyLaterValuesEachOnceInOrder) {
  BroadcastSender<int> tx(8);
  // send returns how many receivers the value reached.
  EXPECT_EQ(tx.send(1), 0u);  // nobody subscribed: lost
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(drain(early), "2 3 empty");
  EXPECT_EQ(drain(late), "3 empty");
  EXPECT_EQ(drain(early), "empty");
}

struct LagCase {
  std::size_t capacity;
  int sent;  // values 1..sent, all unread
  const char* seen;
};

class BroadcastLag : public testing::TestWithParam<LagCase> {};

// More than the capacity unread: one "lagged", then the oldest values still held.
TEST_P(BroadcastLag, ReportsLagOnceThenGoesOnFromTheOldestHeld) {
  const LagCase& c = GetParam();
  BroadcastSender<int> tx(c.capacity);
  auto rx = tx.subscribe();
  for (int i = 1; i <= c.sent; ++i) tx.send(i);
  EXPECT_EQ(drain(rx), c.seen);
}

// With capacity 3 and 10 sent, values 1 to 7 were overwritten, so the receiver sees one lagged and
// then 8 9 10.
INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         testing::Values(LagCase{3, 3, "1 2 3 empty"},
                                         LagCase{3, 4, "lagged 2 3 4 empty"},
                                         LagCase{3, 10, "lagged 8 9 10 empty"},
                                         LagCase{1, 2, "lagged 2 empty"}));

TEST(Broadcast, ClosedOnceEverySenderIsGoneAfterTheHeldValues) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  // A copied sender counts as a separate sender, so the stream stays open until both are gone.
  std::optional<BroadcastSender<int>> copy(*tx);
  tx->send(1);
  tx.reset();
  EXPECT_EQ(drain(rx), "1 empty");  // a copy still sends
  copy->send(2);
  copy.reset();
  EXPECT_EQ(drain(rx), "2 closed");
  EXPECT_EQ(drain(rx), "closed");
}

TEST(Broadcast, HoldsAValueOnlyUntilEveryReceiverHasReadIt) {
  BroadcastSender<std::shared_ptr<const std::string>> tx(4);
  auto reader = tx.subscribe();
  std::optional<BroadcastReceiver<std::shared_ptr<const std::string>>> dropper(tx.subscribe());
  auto text = std::make_shared<const std::string>("hello");
  std::weak_ptr<const std::string> watch = text;
  tx.send(std::move(text));

  auto got = reader.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, "hello");
  // Overwriting got drops the reader's copy of the pointer, so only the slot still unread by
  // dropper keeps the string alive.
  got = make_error_code(ChannelErrc::empty);
  EXPECT_FALSE(watch.expired());  // the other receiver has not read it yet
  // Dropping the last receiver that had not read the value frees its slot and so frees the string.
  dropper.reset();
  EXPECT_TRUE(watch.expired());
}

// Receivers parked in recv() on worker threads are woken by a sender on another thread
// and get every value in order, then the end.
TEST(Broadcast, ParkedReceiversGetEveryValueThenClosed) {
  constexpr int kValues = 2000;
  constexpr int kReceivers = 3;
  // The capacity equals the number of values, so no receiver can lag however far it falls behind.
  std::optional<BroadcastSender<int>> tx(std::in_place, kValues);
  std::vector<std::vector<int>> got(kReceivers);
  std::vector<char> closed(kReceivers, 0);  // not vector<bool>: written from several threads
  auto receive = [&](BroadcastReceiver<int> rx, int id) -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        closed[id] = r.error() == ChannelErrc::closed;
        co_return;
      }
      got[id].push_back(*r);
    }
  };
  {
    test::IoThreads pool(3);
    for (int id = 0; id < kReceivers; ++id) {
      asio::co_spawn(pool.io(), receive(tx->subscribe(), id), asio::detached);
    }
    std::thread sender([&] {
      for (int i = 0; i < kValues; ++i) tx->send(i);
      // Dropping the only sender after the last send closes the stream, which ends each receive
      // loop with closed.
      tx.reset();
    });
    sender.join();
  }
  std::vector<int> expected(kValues);
  std::iota(expected.begin(), expected.end(), 0);
  for (int id = 0; id < kReceivers; ++id) {
    EXPECT_EQ(got[id], expected);
    EXPECT_TRUE(closed[id]);
  }
}

}  // namespace
}  // namespace platform
