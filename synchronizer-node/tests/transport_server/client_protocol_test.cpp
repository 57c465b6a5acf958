/*
 * Tests ClientDispatcher. The dispatcher settles each connection on the Pellart or the native
 * protocol from the first JSON message carrying action or type. It then turns every frame into a
 * ClientStep: a reply to write, a message for the Pellart layer, a close code, or an island key.
 * Table cases replay earlier frames before the frame under test and compare the step, the protocol
 * after it and every log line. Other tests cover patches reaching the session manager, a frame
 * failure ending with its close code, and what each failed write kind logs and whether it ends the
 * connection.
 */
#include "synchronizer_node/transport_server/client_protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "../pellart_compat/pellart_test_support.hpp"
#include "platform/log.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node::transport_server {
namespace {

using platform::Json;
using Kind = ClientFrame::Kind;

constexpr std::string_view kPeer = "10.0.0.7:5555";

// The third field matters only for close frames, where 0 means the client gave no code and a
// normal 1000 is sent back.
ClientFrame text(std::string_view payload) { return {Kind::text, payload, 0}; }

// What a step asked for, flattened for comparison.
struct Expected {
  // Every member is empty by default, so a case names only what its step should ask for, and {}
  // means the step asks for nothing.
  std::optional<FrameKind> reply_frame = std::nullopt;
  std::optional<WriteKind> reply_kind = std::nullopt;
  std::string reply = {};
  std::optional<std::string> pellart = std::nullopt;  // the message handed over, written
  std::optional<std::uint16_t> close_code = std::nullopt;
  std::optional<std::string> island_key = std::nullopt;
};

struct ProtocolCase {
  std::string name;
  std::vector<ClientFrame> before;  // earlier frames of the same connection
  ClientFrame frame;
  Expected step;
  ClientProtocol protocol_after;
  std::vector<std::string> lines;  // everything logged, "LEVEL message", the peer as {}
};

void expect_step(const ClientStep& step, const Expected& expected) {
  // The reply is compared part by part, so a failing case shows which part differs.
  EXPECT_EQ(step.reply ? std::optional(step.reply->frame) : std::nullopt, expected.reply_frame);
  EXPECT_EQ(step.reply ? std::optional(step.reply->kind) : std::nullopt, expected.reply_kind);
  EXPECT_EQ(step.reply ? step.reply->payload : std::string(), expected.reply);
  // The Pellart message is compared as written JSON, whose keys come out sorted, as in the
  // join_session hand-over below.
  EXPECT_EQ(step.pellart ? std::optional(platform::write_json(*step.pellart)) : std::nullopt, expected.pellart);
  EXPECT_EQ(step.close_code, expected.close_code);
  EXPECT_EQ(step.island_key, expected.island_key);
}

std::string with_peer(std::string line) {
  // Only the first {} is replaced, and no expected line holds more than one.
  if (const std::size_t at = line.find("{}"); at != std::string::npos) line.replace(at, 2, kPeer);
  return line;
}

// The deciding message, the hand-over to the Pellart layer, native messages and control
// frames, each from the protocol it meets.
TEST(ClientProtocol, EachFrameComesToItsStep) {
  const ClientFrame join_a = text(R"({"type":"join_session","sessionId":"a"})");
  const ClientFrame pellart_ping = text(R"({"action":"PING"})");
  const ClientFrame neither = text(R"({"hello":1})");
  // Native replies have sorted keys, and a session nobody has written to has an empty state
  // object.
  const std::string state_a = R"({"sessionId":"a","state":{},"type":"state_update"})";
  // A frame without action or type leaves the connection undetected, so a later message can still
  // decide. Once Pellart is chosen, only the deciding message carries island_key, and a native
  // connection ignores actions.
  const std::vector<ProtocolCase> cases = {
      {"text that is not JSON decides nothing and gets nothing", {}, text("not json"), {},
       ClientProtocol::undetected, {}},
      {"an object without action or type decides nothing", {}, neither, {}, ClientProtocol::undetected, {}},
      {"a later action decides Pellart", {neither}, text(R"({"action":"JOIN","args":{"name":"room"}})"),
       {.pellart = R"({"action":"JOIN","args":{"name":"room"}})", .island_key = "room"},
       ClientProtocol::pellart, {"INFO Protocol detected: PELLART for session room from {}"}},
      {"an action without args names the island unknown", {}, pellart_ping,
       {.pellart = R"({"action":"PING"})", .island_key = "unknown"}, ClientProtocol::pellart,
       {"INFO Protocol detected: PELLART for session unknown from {}"}},
      {"a later JOIN keeps the island of the deciding message", {pellart_ping},
       text(R"({"action":"JOIN","args":{"name":"other"}})"),
       {.pellart = R"({"action":"JOIN","args":{"name":"other"}})"}, ClientProtocol::pellart,
       {"INFO Protocol detected: PELLART for session unknown from {}"}},
      {"action and type together decide Pellart", {}, text(R"({"action":"PULSE","type":"join_session"})"),
       {.pellart = R"({"action":"PULSE","type":"join_session"})", .island_key = "unknown"},
       ClientProtocol::pellart, {"INFO Protocol detected: PELLART for session unknown from {}"}},
      {"a numeric type decides native and is ignored", {}, text(R"({"type":5})"), {}, ClientProtocol::native,
       {"INFO Protocol detected: BRENVOSKEL from {}"}},
      {"join_session is answered with the session's state", {}, join_a,
       {.reply_frame = FrameKind::text, .reply_kind = WriteKind::initial_state, .reply = state_a},
       ClientProtocol::native, {"INFO Protocol detected: BRENVOSKEL from {}", "INFO Client {} joining session a"}},
      {"join_session with a numeric id gets nothing", {}, text(R"({"type":"join_session","sessionId":7})"), {},
       ClientProtocol::native, {"INFO Protocol detected: BRENVOSKEL from {}"}},
      {"another type is logged at debug", {}, text(R"({"type":"wave"})"), {}, ClientProtocol::native,
       {"INFO Protocol detected: BRENVOSKEL from {}", "DEBUG Unknown Brenvoskel message type: wave"}},
      {"an action on a native connection is ignored", {join_a}, text(R"({"action":"PING","args":1})"), {},
       ClientProtocol::native, {"INFO Protocol detected: BRENVOSKEL from {}", "INFO Client {} joining session a"}},
      {"join_session on a Pellart connection goes to the Pellart layer", {pellart_ping}, join_a,
       {.pellart = R"({"sessionId":"a","type":"join_session"})"}, ClientProtocol::pellart,
       {"INFO Protocol detected: PELLART for session unknown from {}"}},
      {"a Ping is answered with its payload", {}, {Kind::ping, "abc", 0},
       {.reply_frame = FrameKind::pong, .reply_kind = WriteKind::pong, .reply = "abc"}, ClientProtocol::undetected,
       {}},
      {"a binary frame gets nothing", {}, {Kind::binary, "\x01\x02", 0}, {}, ClientProtocol::undetected, {}},
      {"a Pong gets nothing", {}, {Kind::pong, "x", 0}, {}, ClientProtocol::undetected, {}},
      {"a Close with a code is answered with that code", {}, {Kind::close, "bye", 4000},
       {.close_code = 4000}, ClientProtocol::undetected,
       {R"(INFO Client {} requested close: Some(CloseFrame { code: 4000, reason: "bye" }))"}},
      {"a Close without a code is answered with a normal one", {}, {Kind::close, "", 0},
       {.close_code = 1000}, ClientProtocol::undetected, {"INFO Client {} requested close: None"}},
  };
  for (const ProtocolCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh log, session manager and dispatcher, so no protocol choice carries
    // over between cases.
    platform::log::CapturedLog log("trace");
    node::SimpleSessionManager sessions;
    ClientDispatcher dispatcher(kPeer, sessions);
    // The steps of earlier frames are discarded, but their log lines stay in the capture and
    // appear in the expected lines.
    for (const ClientFrame& frame : c.before) dispatcher.on_frame(frame);
    expect_step(dispatcher.on_frame(c.frame), c.step);
    EXPECT_EQ(dispatcher.protocol(), c.protocol_after);
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) expected.push_back(with_peer(line));
    // leveled gives each captured line as its level and message, the form the case lines use.
    EXPECT_EQ(pellart_compat::testing::leveled(log), expected);
  }
}

// A patch is stored and broadcast; one for a session nobody joined changes nothing. Neither
// is answered.
TEST(ClientProtocol, PatchesGoToTheSessionManagerUnanswered) {
  node::SimpleSessionManager sessions;
  // The subscription is taken before any patch, so each update a patch causes waits for try_recv.
  node::SessionUpdateReceiver updates = sessions.subscribe();
  ClientDispatcher dispatcher(kPeer, sessions);
  dispatcher.on_frame(text(R"({"type":"join_session","sessionId":"a"})"));
  // The first patch sets p to null. The patch for b and the patch without a value change neither
  // the state nor the updates.
  for (const char* patch : {R"({"type":"state_patch","sessionId":"a","path":"p","value":null})",
                            R"({"type":"state_patch","sessionId":"b","path":"p","value":1})",
                            R"({"type":"state_patch","sessionId":"a","path":"q"})"}) {
    SCOPED_TRACE(patch);
    // Each patch gets an empty step: no reply, no hand-over and no close.
    expect_step(dispatcher.on_frame(text(patch)), {});
  }
  EXPECT_EQ(sessions.get_state("a"), Json::parse(R"({"p":null})"));
  EXPECT_EQ(sessions.get_state("b"), Json::object()) << "a patch never creates a session";
  auto update = updates.try_recv();
  ASSERT_TRUE(update);
  // The update's text is JSON that is already written out, with sorted keys, like the join reply.
  EXPECT_EQ(*(*update)->text, R"({"sessionId":"a","state":{"p":null},"type":"state_update"})");
  EXPECT_FALSE(updates.try_recv()) << "one update, for the patch of the joined session";
}

TEST(ClientProtocol, AFrameFailureEndsWithItsClose) {
  node::SimpleSessionManager sessions;
  // on_failure works on a const dispatcher, so reporting a failure leaves the protocol state as it
  // was.
  const ClientDispatcher dispatcher(kPeer, sessions);
  platform::log::CapturedLog log("trace");
  const FrameFailure failure{boost::asio::error::connection_reset, 1002};
  // The close code 1002 carried by the failure comes back as the step's close code, and the log
  // line takes its text from the error code.
  expect_step(dispatcher.on_failure(failure), {.close_code = 1002});
  EXPECT_EQ(pellart_compat::testing::leveled(log),
            std::vector<std::string>{with_peer("WARN WebSocket error from {}: Connection reset by peer")});
}

// What a failed write of each kind logs, and whether the connection goes on after it.
TEST(ClientProtocol, AFailedWriteLogsItsLineAndEndsUnlessItWasAReply) {
  struct WriteCase {
    WriteKind kind;
    std::string line;
    bool ends;
  };
  // Only the two direct reply kinds keep the connection open after a failed write. The ping
  // failure logs at DEBUG, and the pong line names no peer.
  const std::vector<WriteCase> cases = {
      {WriteKind::pellart_reply, "WARN Failed to send Pellart reply to {}: Broken pipe", false},
      {WriteKind::initial_state, "WARN Failed to send initial state to {}: Broken pipe", false},
      {WriteKind::pong, "WARN Failed to send pong: Broken pipe", true},
      {WriteKind::queued, "WARN Failed to send Pellart broadcast to {}: Broken pipe", true},
      {WriteKind::update, "WARN Failed to send Brenvoskel update to {}: Broken pipe", true},
      {WriteKind::ping, "DEBUG Ping failed for {}: Broken pipe", true},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.line);
    platform::log::CapturedLog log("trace");
    // broken_pipe's message supplies the "Broken pipe" that ends every expected line.
    log_write_failure(c.kind, kPeer, boost::asio::error::broken_pipe);
    EXPECT_EQ(pellart_compat::testing::leveled(log), std::vector<std::string>{with_peer(c.line)});
    EXPECT_EQ(write_failure_ends(c.kind), c.ends);
  }
}

}  // namespace
}  // namespace synchronizer_node::transport_server
