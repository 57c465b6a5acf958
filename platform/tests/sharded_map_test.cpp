#include "platform/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Registry = ShardedMap<std::string, std::shared_ptr<int>>;

std::map<std::string, int> contents(const Registry& map) {
  std::map<std::string, int> out;
  map.for_each([&](const std::string& key, const std::shared_ptr<int>& value) { out[key] = *value; });
  return out;
}

TEST(ShardedMap, GetOrInsertKeepsTheFirstValueAndKeysAreExactBytes) {
  Registry map;
  int made = 0;
  auto make = [&made](int v) {
    return [&made, v] {
      ++made;
      return std::make_shared<int>(v);
    };
  };
  const auto room = map.get_or_insert(std::string_view("Room"), make(1));
  EXPECT_EQ(map.get_or_insert(std::string("Room"), make(2)), room);  // same handle
  map.get_or_insert("room", make(3));
  map.get_or_insert("", make(4));
  EXPECT_EQ(made, 3);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(contents(map), (std::map<std::string, int>{{"", 4}, {"Room", 1}, {"room", 3}}));

  EXPECT_FALSE(map.get("ROOM"));
  EXPECT_EQ(map.size(), 3u);  // a miss inserts nothing
  const std::string_view key = "Room";
  EXPECT_EQ(map.get(key), room);
}

TEST(ShardedMap, EntryCallbacksEraseAndReplace) {
  Registry map;
  for (int i = 0; i < 100; ++i) map.insert_or_assign(std::to_string(i), std::make_shared<int>(i));
  EXPECT_FALSE(map.insert_or_assign(std::string("7"), std::make_shared<int>(700)));
  EXPECT_EQ(**map.get("7"), 700);

  EXPECT_TRUE(map.with("8", [](std::shared_ptr<int>& v) { v = std::make_shared<int>(800); }));
  EXPECT_FALSE(map.with("absent", [](std::shared_ptr<int>&) { ADD_FAILURE(); }));
  int seen = 0;
  EXPECT_TRUE(map.with_shared("8", [&](const std::shared_ptr<int>& v) { seen = *v; }));
  EXPECT_EQ(seen, 800);

  EXPECT_TRUE(map.erase("9"));
  EXPECT_FALSE(map.erase("9"));
  EXPECT_EQ(map.erase_if([](const std::string&, const std::shared_ptr<int>& v) { return *v >= 50; }),
            52u);  // 50..99, plus 700 and 800
  EXPECT_EQ(map.size(), 47u);
  map.for_each([](const std::string&, const std::shared_ptr<int>& v) { EXPECT_LT(*v, 50); });
}

TEST(ShardedMap, TakeHandsOverTheStoredValueOnce) {
  Registry map;
  const auto stored = std::make_shared<int>(5);
  map.insert_or_assign(std::string("k"), stored);
  map.insert_or_assign(std::string("other"), std::make_shared<int>(6));
  const auto taken = map.take("k");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, stored);  // the value itself, not a copy of what it points to
  EXPECT_FALSE(map.get("k"));
  EXPECT_FALSE(map.take("k"));
  EXPECT_EQ(contents(map), (std::map<std::string, int>{{"other", 6}}));
}

// Threads race to create the same entries: each factory runs once per key and everyone
// gets that one value.
TEST(ShardedMap, ConcurrentGetOrInsertCreatesEachEntryOnce) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 500;
  Registry map;
  std::atomic<int> made{0};
  std::vector<std::vector<std::shared_ptr<int>>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kKeys; ++k) {
          got[t].push_back(map.get_or_insert(std::to_string(k), [&] {
            ++made;
            return std::make_shared<int>(k);
          }));
          map.get(std::to_string((k * 7) % kKeys));
        }
      });
    }
  }
  EXPECT_EQ(made, kKeys);
  EXPECT_EQ(map.size(), std::size_t{kKeys});
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
}

// Counting through with_or_insert from several threads loses no update: the lookup, the
// insertion of a missing entry and the change are one step under the shard's lock.
TEST(ShardedMap, WithOrInsertMakesOnceAndChangesUnderTheLock) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  constexpr int kKeys = 8;
  ShardedMap<std::string, int> counts;
  std::atomic<int> made{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          const std::string key = std::to_string(i % kKeys);
          const int after = counts.with_or_insert(
              std::string_view(key), [&] { ++made; return 0; }, [](int& n) { return ++n; });
          EXPECT_GE(after, 1);
        }
      });
    }
  }
  EXPECT_EQ(made, kKeys);
  int total = 0;
  counts.for_each([&](const std::string&, int n) { total += n; });
  EXPECT_EQ(total, kThreads * kRounds);
}

}  // namespace
}  // namespace platform
