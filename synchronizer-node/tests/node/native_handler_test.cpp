#include "synchronizer_node/node/native_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace synchronizer_node::node {
namespace {

using Kind = NativeOutcome::Kind;

struct Case {
  std::string message;
  Kind kind;
  std::string reply = {};  // joined only
};

// What each message comes to, in order on one manager (so a patch after the join lands).
TEST(NativeHandler, AnswersJoinsStoresPatchesAndIgnoresTheRest) {
  SimpleSessionManager sessions;
  auto updates = sessions.subscribe();
  const std::vector<Case> cases = {
      {R"({"type":"join_session","sessionId":"s"})", Kind::joined,
       R"({"sessionId":"s","state":{},"type":"state_update"})"},
      {R"({"type":"state_patch","sessionId":"s","path":"p","value":null})", Kind::patched},
      {R"({"type":"join_session","sessionId":"s"})", Kind::joined,
       R"({"sessionId":"s","state":{"p":null},"type":"state_update"})"},
      {R"({"type":"state_patch","sessionId":"s","path":"p"})", Kind::ignored},     // no value
      {R"({"type":"state_patch","sessionId":"s","path":7,"value":1})", Kind::ignored},
      {R"({"type":"join_session","sessionId":5})", Kind::ignored},
      {R"({"type":5})", Kind::ignored},
      {R"({"sessionId":"s"})", Kind::ignored},
      {R"([1,2])", Kind::ignored},
      {R"({"type":"leave"})", Kind::unknown_type},
      {R"({"type":"state_patch","sessionId":"never","path":"p","value":1})", Kind::patched},
  };
  for (const Case& c : cases) {
    const NativeOutcome outcome = handle_native_message(sessions, *platform::parse_json(c.message));
    EXPECT_EQ(outcome.kind, c.kind) << c.message;
    EXPECT_EQ(outcome.reply, c.reply) << c.message;
    if (c.kind == Kind::unknown_type) {
      EXPECT_EQ(outcome.type, "leave");
    }
  }
  // One update: the patch of the joined session; the patch of a session nobody joined sends none.
  auto update = updates.try_recv();
  ASSERT_TRUE(update);
  EXPECT_EQ(*(*update)->text, R"({"sessionId":"s","state":{"p":null},"type":"state_update"})");
  EXPECT_FALSE(updates.try_recv());
}

}  // namespace
}  // namespace synchronizer_node::node
