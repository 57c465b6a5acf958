#include "synchronizer_node/transport_server/connection_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/runtime.hpp"

namespace synchronizer_node::transport_server {
namespace {

networking::TransportEndpoints websocket_endpoint(std::string url) {
  networking::TransportEndpoints endpoints;
  endpoints.endpoint_3 = std::move(url);
  return endpoints;
}

boost::asio::awaitable<void> churn(std::shared_ptr<ConnectionRegistry> registry) {
  ConnectionRegistry::Entry first = co_await registry->add(websocket_endpoint("ws://a:1"));
  {
    ConnectionRegistry::Entry second = co_await registry->add(websocket_endpoint("ws://b:2"));
    EXPECT_EQ(registry->size(), 2u);
    const auto record = second.record()->try_read();
    EXPECT_TRUE(record && (*record)->endpoints.endpoint_3 == "ws://b:2");
  }
  EXPECT_EQ(registry->size(), 1u);

  // Moving an entry keeps one record; only the last holder removes it.
  ConnectionRegistry::Entry moved = std::move(first);
  EXPECT_EQ(registry->size(), 1u);
  moved = ConnectionRegistry::Entry();
  EXPECT_EQ(registry->size(), 0u);

  std::vector<ConnectionRegistry::Entry> many;
  for (int i = 0; i < 100; ++i) many.push_back(co_await registry->add({}));
  EXPECT_EQ(registry->size(), 100u);
  many.clear();
  EXPECT_EQ(registry->size(), 0u);
}

TEST(ConnectionRegistry, EndedConnectionsLeaveNoRecordBehind) {
  platform::Runtime runtime(1);
  runtime.block_on(churn(ConnectionRegistry::create()));
}

boost::asio::awaitable<void> outlive(ConnectionRegistry::Entry& kept) {
  auto registry = ConnectionRegistry::create();
  kept = co_await registry->add({});
}

TEST(ConnectionRegistry, AnEntryMayOutliveItsRegistry) {
  platform::Runtime runtime(1);
  ConnectionRegistry::Entry kept;
  runtime.block_on(outlive(kept));
  EXPECT_TRUE(kept.record());
  kept = ConnectionRegistry::Entry();  // no registry left to remove it from
}

// The endpoint list written in braces right inside the co_await, as a client transport
// records itself: the record must hold the texts, not freed copies of them.
boost::asio::awaitable<void> add_braced(std::shared_ptr<ConnectionRegistry> registry) {
  auto entry = co_await registry->add(
      {"webtransport://active", std::nullopt, "ws://[2001:db8::1]:40000", std::nullopt});
  const auto record = entry.record()->try_read();
  EXPECT_TRUE(record);
  if (!record) co_return;
  EXPECT_EQ((*record)->endpoints,
            (networking::TransportEndpoints{"webtransport://active", std::nullopt,
                                            "ws://[2001:db8::1]:40000", std::nullopt}));
}

TEST(ConnectionRegistry, KeepsEndpointTextsWrittenInsideTheAwait) {
  platform::Runtime runtime(1);
  runtime.block_on(add_braced(ConnectionRegistry::create()));
}

boost::asio::awaitable<void> connect_and_leave(std::shared_ptr<ConnectionRegistry> registry,
                                               int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto entry = co_await registry->add(websocket_endpoint("ws://c:" + std::to_string(i)));
    EXPECT_GE(registry->size(), 1u);
  }
}

// Many clients coming and going at once on several workers: a removal that meets the lock
// held by another task finishes a moment later, and none is lost.
TEST(ConnectionRegistry, ChurnOnManyWorkersLeavesNoRecordBehind) {
  platform::Runtime runtime(4);
  auto registry = ConnectionRegistry::create();
  std::vector<std::future<void>> done;
  for (int t = 0; t < 16; ++t) {
    done.push_back(boost::asio::co_spawn(platform::worker_executor(),
                                         connect_and_leave(registry, 500),
                                         boost::asio::use_future));
  }
  for (auto& d : done) d.get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (registry->size() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(registry->size(), 0u);
}

}  // namespace
}  // namespace synchronizer_node::transport_server
