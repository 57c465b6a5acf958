#include "synchronizer_node/transport_server/connection_registry.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/runtime.hpp"

namespace synchronizer_node::transport_server {
namespace {

namespace asio = boost::asio;

ConnectionEntry ws_entry(int port) {
  return make_connection_entry(
      {std::nullopt, std::nullopt, "ws://127.0.0.1:" + std::to_string(port), std::nullopt});
}

TEST(ConnectionRegistry, HoldsEachEntryInAddingOrderWhileItsRecordLives) {
  platform::Runtime runtime(1);
  auto registry = ConnectionRegistry::make();
  auto a = ws_entry(1), b = ws_entry(2), c = ws_entry(3);
  auto record_a = runtime.block_on(registry->add(a));
  auto record_b = runtime.block_on(registry->add(b));
  auto record_c = runtime.block_on(registry->add(c));
  EXPECT_EQ(runtime.block_on(registry->entries()), (std::vector{a, b, c}));

  record_b.reset();
  EXPECT_EQ(runtime.block_on(registry->entries()), (std::vector{a, c}));
  {
    auto moved = std::move(record_a);
    record_a.reset();  // moved from: removes nothing
    EXPECT_EQ(runtime.block_on(registry->size()), 2u);
  }
  EXPECT_EQ(runtime.block_on(registry->entries()), (std::vector{c}));
  record_c = ConnectionRegistry::Record();
  EXPECT_EQ(runtime.block_on(registry->size()), 0u);
}

// Many clients connecting and leaving at once on several workers: removals that meet a
// held lock are finished later, none is lost.
asio::awaitable<void> churn(ConnectionRegistryHandle registry, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto record = co_await registry->add(ws_entry(i));
    EXPECT_GE(co_await registry->size(), 1u);
  }
}

TEST(ConnectionRegistry, ChurnOnManyWorkersLeavesNoEntryBehind) {
  platform::Runtime runtime(4);
  auto registry = ConnectionRegistry::make();
  std::vector<std::future<void>> done;
  for (int t = 0; t < 16; ++t) {
    done.push_back(
        asio::co_spawn(platform::worker_executor(), churn(registry, 500), asio::use_future));
  }
  for (auto& d : done) d.get();
  // Removals that met a held lock finish on the workers a moment later.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runtime.block_on(registry->size()) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(runtime.block_on(registry->size()), 0u);
}

}  // namespace
}  // namespace synchronizer_node::transport_server
