/*
 * Checks that registry entries act as owning handles of their records. Each awaited add yields an
 * entry, and destroying, reassigning or clearing that entry removes its record. Moving an entry
 * keeps a single record, and an entry may be dropped after its registry has gone. The coroutines
 * run to completion on a one-thread platform::Runtime through block_on.
 */
#include "synchronizer_node/transport_server/connection_registry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime.hpp"

namespace synchronizer_node::transport_server {
namespace {

networking::TransportEndpoints websocket_endpoint(std::string url) {
  // Only endpoint_3 is set, so a test can read a URL back from the record and recognise it.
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
  // Entries added with empty endpoints still count, one record for each; 100 adds give a size of
  // 100.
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
  // The only pointer to the registry taken here is local, so it is released once this coroutine
  // returns, leaving the caller with the entry alone.
  auto registry = ConnectionRegistry::create();
  kept = co_await registry->add({});
}

TEST(ConnectionRegistry, AnEntryMayOutliveItsRegistry) {
  platform::Runtime runtime(1);
  ConnectionRegistry::Entry kept;
  runtime.block_on(outlive(kept));
  // The record is still reachable through the entry after the registry's pointer is gone.
  EXPECT_TRUE(kept.record());
  kept = ConnectionRegistry::Entry();  // no registry left to remove it from
}

}  // namespace
}  // namespace synchronizer_node::transport_server
