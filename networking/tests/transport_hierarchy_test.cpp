#include "networking/transport_hierarchy.hpp"

#include <gtest/gtest.h>

namespace networking {
namespace {

TEST(TransportHierarchy, NewRecordPrefersTheKindsInOrderAndHasAnEmptySlot) {
  TransportEndpoints endpoints;
  endpoints.endpoint_3 = "ws://127.0.0.1:5000";
  const TransportHierarchy record(endpoints);

  EXPECT_EQ(record.preference_order,
            (std::array{TransportKind::kind_0, TransportKind::kind_1, TransportKind::kind_2,
                        TransportKind::kind_3}));
  EXPECT_FALSE(record.endpoints.endpoint_1);
  EXPECT_FALSE(record.endpoints.endpoint_2);
  EXPECT_EQ(record.endpoints.endpoint_3, "ws://127.0.0.1:5000");
  EXPECT_FALSE(record.endpoints.endpoint_4);
  ASSERT_TRUE(record.active_transport);
  const auto slot = record.active_transport->try_read();
  ASSERT_TRUE(slot);
  EXPECT_EQ(**slot, nullptr);
}

}  // namespace
}  // namespace networking
