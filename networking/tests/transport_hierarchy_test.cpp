#include "networking/transport_hierarchy.hpp"

#include <gtest/gtest.h>

namespace networking {
namespace {

TEST(TransportHierarchy, KeepsTheEndpointsAndPrefersTheKindsInOrderWithAnEmptySlot) {
  const TransportEndpoints cases[] = {
      {},
      {"webtransport://active", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "ws://[::1]:40000", std::nullopt},
      {"a", "b", "", "d"},  // an empty text is a present endpoint
  };
  for (const auto& endpoints : cases) {
    const TransportHierarchy record(endpoints);
    EXPECT_EQ(record.endpoints, endpoints);
    EXPECT_EQ(record.preference_order,
              (std::array{TransportKind::kind_0, TransportKind::kind_1, TransportKind::kind_2,
                          TransportKind::kind_3}));
    ASSERT_TRUE(record.active_transport);
    const auto slot = record.active_transport->try_read();
    ASSERT_TRUE(slot);
    EXPECT_EQ(**slot, nullptr);
  }
}

TEST(TransportHierarchy, EveryRecordHasItsOwnSlot) {
  const TransportHierarchy first{TransportEndpoints{}};
  const TransportHierarchy second{TransportEndpoints{}};
  EXPECT_NE(first.active_transport, second.active_transport);
}

}  // namespace
}  // namespace networking
