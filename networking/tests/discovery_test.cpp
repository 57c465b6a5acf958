/*
 * Checks that a DiscoveryService keeps its bootstrap addresses in the order given and that a copy
 * reports the same validator directory, which starts empty. It also checks that
 * validator_node_from_json reads the object and array forms of a node, and refuses empty address
 * lists and non-string addresses.
 */
#include "networking/discovery.hpp"

#include <gtest/gtest.h>

namespace networking {
namespace {

TEST(DiscoveryService, HoldsTheBootstrapListAndAnEmptySharedDirectory) {
  const DiscoveryService service({"/ip4/10.0.0.7/tcp/9000", "/ip4/10.0.0.8/tcp/9000"});
  const DiscoveryService copy = service;
  EXPECT_EQ(service.bootstrap_addresses(),
            (std::vector<std::string>{"/ip4/10.0.0.7/tcp/9000", "/ip4/10.0.0.8/tcp/9000"}));
  ASSERT_TRUE(service.validators());
  // The copy and the original compare equal here, so both hand out one directory rather than
  // separate ones.
  EXPECT_EQ(copy.validators(), service.validators());
  auto directory = service.validators()->try_read();
  ASSERT_TRUE(directory);
  EXPECT_TRUE((**directory).empty());
}

TEST(ValidatorNode, ReadsObjectAndArrayFormsStrictly) {
  const ValidatorNode expected{"v1", {"/ip4/10.0.0.7/tcp/9000"}, "eu"};
  std::string error;
  // The object form ignores key order and the unknown key "x". The array form is positional:
  // peer_id, addresses, region.
  for (const char* text : {R"({"region":"eu","addresses":["/ip4/10.0.0.7/tcp/9000"],"peer_id":"v1","x":0})",
                           R"(["v1",["/ip4/10.0.0.7/tcp/9000"],"eu"])"}) {
    const auto node = validator_node_from_json(platform::Json::parse(text), error);
    ASSERT_TRUE(node) << error;
    EXPECT_EQ(*node, expected);
  }
  for (const char* text : {R"({"peer_id":"v1","addresses":[]})", R"(["v1",[]])",
                           R"({"peer_id":"v1","addresses":[7],"region":"eu"})"}) {
    EXPECT_FALSE(validator_node_from_json(platform::Json::parse(text), error)) << text;
  }
}

}  // namespace
}  // namespace networking
