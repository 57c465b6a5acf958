#include "networking/transport_hierarchy.hpp"

#include <gtest/gtest.h>

namespace networking {
namespace {

std::vector<std::uint8_t> as_bytes(const std::array<TransportKind, 4>& order) {
  std::vector<std::uint8_t> bytes;
  for (auto kind : order) bytes.push_back(static_cast<std::uint8_t>(kind));
  return bytes;
}

TEST(TransportHierarchy, KeepsTheEndpointsAndPrefersTheKindsInOrderWithAnEmptySlot) {
  const TransportEndpoints cases[] = {
      {},
      {"webtransport://active", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "ws://[::1]:40000", std::nullopt},
      {"a", "b", "", "d"},  // an empty text is a present endpoint
  };
  for (const auto& endpoints : cases) {
    TransportHierarchy record(endpoints);
    EXPECT_EQ(record.endpoints(), endpoints);
    EXPECT_EQ(as_bytes(record.preference_order()), (std::vector<std::uint8_t>{0, 1, 2, 3}));
    ASSERT_TRUE(record.active_transport());
    auto slot = record.active_transport()->try_read();
    ASSERT_TRUE(slot);
    EXPECT_EQ(**slot, nullptr);
  }
}

TEST(TransportHierarchy, EveryRecordHasItsOwnSlot) {
  TransportHierarchy first(TransportEndpoints{});
  TransportHierarchy second(TransportEndpoints{});
  EXPECT_NE(first.active_transport(), second.active_transport());
}

}  // namespace
}  // namespace networking
