#include "platform/waiter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace platform {
namespace {

namespace asio = boost::asio;

// Parks once in `slot`, then records whether it resumed on its own context.
asio::awaitable<void> park_once(Waiter*& slot, bool& resumed, bool& on_own_context,
                                asio::io_context& own) {
  co_await park([&slot](Waiter* waiter) { slot = waiter; });
  resumed = true;
  on_own_context = own.get_executor().running_in_this_thread();
}

TEST(Waiter, WakeResumesOnTheWaitersOwnContextNeverInline) {
  asio::io_context own;
  asio::io_context other;
  Waiter* slot = nullptr;
  bool resumed = false;
  bool on_own_context = false;
  asio::co_spawn(own, park_once(slot, resumed, on_own_context, own), asio::detached);
  own.poll();
  ASSERT_NE(slot, nullptr);
  // A parked waiter counts as work, like a pending socket operation.
  EXPECT_FALSE(own.stopped());

  bool resumed_inside_wake = true;
  asio::post(other, [&] {
    slot->wake();
    resumed_inside_wake = resumed;
  });
  other.run();
  EXPECT_FALSE(resumed_inside_wake);
  EXPECT_FALSE(resumed);

  own.run();
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(on_own_context);
}

TEST(Waiter, DiscardDestroysTheCoroutineWithoutResumingIt) {
  asio::io_context io;
  Waiter* slot = nullptr;
  auto frame_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = frame_alive;
  bool resumed = false;
  asio::co_spawn(
      io,
      [](std::shared_ptr<int> held, Waiter*& slot, bool& resumed) -> asio::awaitable<void> {
        co_await park([&slot](Waiter* waiter) { slot = waiter; });
        resumed = true;
        (void)held;
      }(std::move(frame_alive), slot, resumed),
      asio::detached);
  io.poll();
  ASSERT_NE(slot, nullptr);
  ASSERT_FALSE(watch.expired());

  slot->discard();  // the frames are destroyed on their own executor
  io.run();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(resumed);
}

TEST(WaiterList, WakesInArrivalOrder) {
  asio::io_context io;
  WaiterList list;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [](WaiterList& list, std::vector<int>& order, int id) -> asio::awaitable<void> {
          co_await park([&list](Waiter* waiter) { list.push_back(waiter); });
          order.push_back(id);
        }(list, order, i),
        asio::detached);
  }
  io.poll();
  WaiterList woken;
  list.move_to(woken);
  EXPECT_TRUE(list.empty());
  woken.wake_all();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace platform
