#include "platform/lockfree_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(LockFreeQueue, HandsValuesOutInOrderAndCountsThem) {
  LockFreeQueue<std::string> queue;
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.pop());
  for (int i = 0; i < 1000; ++i) queue.push(std::to_string(i));
  EXPECT_EQ(queue.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    auto value = queue.pop();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, std::to_string(i));
  }
  EXPECT_FALSE(queue.pop());
  EXPECT_EQ(queue.size(), 0u);
}

TEST(LockFreeQueue, CarriesMoveOnlyValuesAndFreesWhatIsLeft) {
  auto tracked = std::make_shared<int>(7);
  {
    LockFreeQueue<std::unique_ptr<std::shared_ptr<int>>> queue;
    queue.push(std::make_unique<std::shared_ptr<int>>(tracked));
    queue.push(std::make_unique<std::shared_ptr<int>>(tracked));
    EXPECT_EQ(tracked.use_count(), 3);
    auto first = queue.pop();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, tracked);
  }
  // The popped value and the one left behind in the queue are both gone.
  EXPECT_EQ(tracked.use_count(), 1);
}

// Producers and consumers at once: every value comes out exactly once, each producer's values
// in the order it pushed them, and the count never wraps below zero.
TEST(LockFreeQueue, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr std::uint32_t kPerProducer = 20000;
  LockFreeQueue<std::uint64_t> queue;
  std::atomic<int> producers_left{kProducers};
  std::atomic<bool> count_wrapped{false};
  std::vector<std::vector<std::uint64_t>> taken(kConsumers);

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint32_t i = 0; i < kPerProducer; ++i) {
        queue.push((std::uint64_t(p) << 32) | i);
      }
      producers_left.fetch_sub(1);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      for (;;) {
        if (queue.size() > std::size_t{kProducers} * kPerProducer) count_wrapped = true;
        if (auto value = queue.pop()) {
          taken[c].push_back(*value);
        } else if (producers_left.load() == 0 && queue.empty()) {
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_FALSE(count_wrapped.load());
  EXPECT_EQ(queue.size(), 0u);
  std::vector<std::vector<bool>> seen(kProducers, std::vector<bool>(kPerProducer, false));
  std::size_t total = 0;
  for (const auto& values : taken) {
    std::vector<std::int64_t> last(kProducers, -1);
    for (const std::uint64_t value : values) {
      const auto producer = static_cast<int>(value >> 32);
      const auto index = static_cast<std::uint32_t>(value);
      ASSERT_FALSE(seen[producer][index]) << "value taken twice";
      seen[producer][index] = true;
      EXPECT_GT(std::int64_t{index}, last[producer]) << "a producer's values out of order";
      last[producer] = index;
      ++total;
    }
  }
  EXPECT_EQ(total, std::size_t{kProducers} * kPerProducer);
}

}  // namespace
}  // namespace platform
