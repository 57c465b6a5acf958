#include "platform/signal.hpp"

#include "io_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

namespace platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct EndCase {
  const char* name;
  std::function<void(std::optional<SignalSender>&)> end;
};

class SignalEnd : public testing::TestWithParam<EndCase> {};

TEST_P(SignalEnd, FiresTheReceiver) {
  auto [tx, rx] = make_signal();
  std::optional<SignalSender> sender(std::move(tx));
  EXPECT_FALSE(rx.fired());
  GetParam().end(sender);
  EXPECT_TRUE(rx.fired());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalEnd,
    testing::Values(EndCase{"send", [](auto& s) { s->send(); }},
                    EndCase{"drop", [](auto& s) { s.reset(); }},
                    EndCase{"overwrite", [](auto& s) { *s = make_signal().first; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs fired_before on a timer expiring at `expiry`; `during` runs once it is parked.
std::optional<bool> wait_with(asio::io_context& io, SignalReceiver& rx,
                              std::chrono::steady_clock::time_point expiry,
                              const std::function<void()>& during) {
  std::optional<bool> result;
  asio::steady_timer timer(io, expiry);
  auto wait = [&]() -> asio::awaitable<void> { result = co_await rx.fired_before(timer); };
  asio::co_spawn(io, wait(), asio::detached);
  io.poll();
  if (during) during();
  io.run();
  io.restart();
  return result;
}

TEST(Signal, FiredBeforeTellsWhichCameFirst) {
  const auto past = std::chrono::steady_clock::now() - 1s;
  const auto far = std::chrono::steady_clock::now() + 24h;
  asio::io_context io;
  {
    auto [tx, rx] = make_signal();
    EXPECT_EQ(wait_with(io, rx, past, nullptr), false);  // the timer expired first
  }
  {
    auto [tx, rx] = make_signal();
    tx.send();
    EXPECT_EQ(wait_with(io, rx, past, nullptr), true);  // an earlier signal wins over expiry
  }
  {
    auto [tx, rx] = make_signal();
    // io.run() returning at all shows that the day-long timer was cancelled.
    EXPECT_EQ(wait_with(io, rx, far, [&tx = tx] { tx.send(); }), true);
  }
  {
    auto [tx, rx] = make_signal();
    std::optional<SignalSender> sender(std::move(tx));
    EXPECT_EQ(wait_with(io, rx, far, [&] { sender.reset(); }), true);
  }
}

// The timer and a signal from another thread race for the one completion, round after
// round; each wait completes exactly once and reports the signal only when it fired.
TEST(Signal, RacingTimerAndSignalCompleteOnce) {
  test::IoThreads pool(3);
  for (int round = 0; round < 300; ++round) {
    auto [tx, rx] = make_signal();
    auto wait = [](SignalReceiver rx) -> asio::awaitable<std::pair<bool, bool>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
      const bool signalled = co_await rx.fired_before(timer);
      co_return std::pair{signalled, rx.fired()};
    };
    auto done = test::spawn_future(pool.executor(), wait(std::move(rx)));
    tx.send();
    const auto [signalled, fired] = done.get();
    EXPECT_TRUE(!signalled || fired);
  }
}

}  // namespace
}  // namespace platform
