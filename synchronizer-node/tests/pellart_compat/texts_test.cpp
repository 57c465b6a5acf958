#include "synchronizer_node/pellart_compat/texts.hpp"

#include <gtest/gtest.h>

namespace synchronizer_node::pellart_compat {
namespace {

TEST(PellartTexts, IslandTextsCarryTimesWithAFractionAndTheKeyAsJson) {
  const std::string id = json_string("ro\"om");
  EXPECT_EQ(id, R"("ro\"om")");
  EXPECT_EQ(stamped_entry(1234.0, 4294967295u, R"(,"x",{"a":1})"),
            R"([1234.0,4294967295,"x",{"a":1}])");
  EXPECT_EQ(stamped_entry(0.0, 0, ""), "[0.0,0]");
  EXPECT_EQ(*recv_text("[1.0,2]", id), R"({"action":"RECV","args":[1.0,2],"id":"ro\"om"})");
  EXPECT_EQ(*tick_text(20000.0, id), R"({"action":"TICK","args":20000.0,"id":"ro\"om"})");
  EXPECT_EQ(*tick_text(1e16, id), R"({"action":"TICK","args":1e16,"id":"ro\"om"})");
}

TEST(PellartTexts, PongWritesItsArgsCanonically) {
  EXPECT_EQ(pong_text(nullptr), R"({"action":"PONG","args":null})");
  EXPECT_EQ(pong_text(nlohmann::json::parse(R"({"b":1e2,"a":[1,"x"]})")),
            R"({"action":"PONG","args":{"a":[1,"x"],"b":100.0}})");
}

TEST(PellartTexts, UsersPayloadListsTheUserOnlyWhenGiven) {
  struct Case {
    std::size_t active;
    UsersChange change;
    std::optional<std::string> user;
    std::size_t total;
    std::string expected;
  };
  const Case cases[] = {
      {1, UsersChange::joined, R"("ann")", 1,
       R"({"active":1,"joined":["ann"],"total":1,"what":"users"})"},
      {2, UsersChange::joined, "null", 3, R"({"active":2,"joined":[null],"total":3,"what":"users"})"},
      {1, UsersChange::joined, std::nullopt, 1, R"({"active":1,"total":1,"what":"users"})"},
      {0, UsersChange::left, R"({"n":1})", 1,
       R"({"active":0,"left":[{"n":1}],"total":1,"what":"users"})"},
      {4, UsersChange::left, std::nullopt, 5, R"({"active":4,"total":5,"what":"users"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(users_payload(c.active, c.change, c.user, c.total), c.expected);
  }
}

}  // namespace
}  // namespace synchronizer_node::pellart_compat
