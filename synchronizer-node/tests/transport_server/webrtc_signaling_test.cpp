/*
 * Tests the signaling layer above the request reader: writing a SignalingResponse as JSON,
 * handling a request through a real WebRTC stack, the registry's live-connection limit, and the
 * HTTP route that turns both into replies. The fixture enters the private test network before the
 * runtime starts its one thread, so that the stack's sockets and threads see only the test
 * addresses. Each handling test runs the handler coroutine to completion with block_on.
 */
#include "synchronizer_node/transport_server/webrtc_signaling.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "synchronizer_node/transport_server/webrtc_sdp_check.hpp"
#include "test_support/captured_log.hpp"
#include "webrtc_test_support.hpp"

namespace synchronizer_node::transport_server {
namespace {

using namespace std::chrono_literals;

TEST(WriteSignalingResponse, WritesTheFourKeysInOrderWithNullsAndEscapes) {
  struct Case {
    SignalingResponse response;
    std::string_view text;
  };
  const Case cases[] = {
      {{.success = true, .sdp = "v=0\r\n\"quoted\"", .ice_candidates = {}, .error = std::nullopt},
       R"({"success":true,"sdp":"v=0\r\n\"quoted\"","ice_candidates":[],"error":null})"},
      {{.success = false, .sdp = std::nullopt, .ice_candidates = {}, .error = "bad\x01 \\ text"},
       R"({"success":false,"sdp":null,"ice_candidates":[],"error":"bad\u0001 \\ text"})"},
      {{.success = false, .sdp = std::nullopt, .ice_candidates = {"a", "b"}, .error = ""},
       R"({"success":false,"sdp":null,"ice_candidates":["a","b"],"error":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_signaling_response(c.response), c.text);
}

class SignalingHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network_.emplace();
    // A skip in SetUp also skips the body, and runtime_ is never made.
    if (const auto& why = network_->failure()) GTEST_SKIP() << *why;
    runtime_.emplace(1);  // its threads start in the test network too
  }

  // Builds a request with a fixed session, client "client-7" and one host candidate, then blocks
  // until the handler's response is ready.
  SignalingResponse handle(std::string type, std::string_view sdp,
                           std::shared_ptr<WebRtcPeers> peers) {
    SignalingRequest request{.type = std::move(type), .session_id = "session-secret",
                             .client_id = "client-7", .sdp = std::string(sdp),
                             .ice_candidates = {"candidate:1 1 udp 1 198.18.0.9 9 typ host"}};
    return runtime_->block_on(handle_signaling_request(std::move(request), std::move(peers)));
  }

  std::optional<test::PrivateNetwork> network_;  // left after the runtime's threads end
  std::optional<platform::Runtime> runtime_;
};

TEST_F(SignalingHandlerTest, AnswersEachRequestWithTheStepThatDecidedIt) {
  struct Case {
    std::string_view name;
    std::string type;
    std::string_view sdp;
    std::string_view error;  // empty: an answer; otherwise the whole error or its beginning
    bool whole_error;
  };
  // Well-formed SDP without a fingerprint line: it passes the syntax check, so the refusal comes
  // from setting the remote description.
  const std::string_view no_fingerprint =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=mid:0\r\n";
  // The order of the cases follows the handler's checks: the exact type ("Offer" fails), then SDP
  // syntax, then the stack. Only the two real offers are answered.
  const Case cases[] = {
      {"answer type", "answer", test::kAiortcOffer, "Only offer type supported", true},
      {"candidate type", "candidate", test::kAiortcOffer, "Only offer type supported", true},
      {"capitalised offer", "Offer", test::kAiortcOffer, "Only offer type supported", true},
      {"empty type", "", test::kAiortcOffer, "Only offer type supported", true},
      {"not SDP", "offer", "hello", "Invalid SDP: line 1: ", false},
      {"empty SDP", "offer", "", "Invalid SDP: empty session description", true},
      {"SDP the stack refuses", "offer", no_fingerprint, "Failed to set remote description: ", false},
      {"aiortc offer", "offer", test::kAiortcOffer, "", false},
      {"Chromium offer", "offer", test::kChromiumOffer, "", false},
  };
  // Shared by every offer case, so each answered exchange adds to its live count.
  auto peers = std::make_shared<WebRtcPeers>();
  // A request that is no offer must be turned down before any stack is built, which a registry
  // without room would refuse.
  auto no_room = std::make_shared<WebRtcPeers>(WebRtcPeers::Limits{.max_live = 0});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::CapturedLog log("info");
    SignalingResponse response = handle(c.type, c.sdp, c.type == "offer" ? peers : no_room);

    // Exactly one info line per request, whatever the outcome; the type is logged as given, even
    // when empty.
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  fmt::format("Synchronizer WebRTC signaling request: {} from client-7",
                                              c.type)});
    EXPECT_TRUE(response.ice_candidates.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(response.success);
      EXPECT_EQ(response.error, std::nullopt);
      ASSERT_TRUE(response.sdp.has_value());
      EXPECT_EQ(check_sdp_syntax(*response.sdp), std::nullopt) << *response.sdp;
      EXPECT_NE(response.sdp->find("m=application"), std::string::npos) << *response.sdp;
      EXPECT_EQ(response.sdp->find("a=candidate"), std::string::npos) << *response.sdp;
    } else {
      EXPECT_FALSE(response.success);
      EXPECT_EQ(response.sdp, std::nullopt);
      ASSERT_TRUE(response.error.has_value());
      if (c.whole_error) {
        EXPECT_EQ(*response.error, c.error);
      } else {
        EXPECT_TRUE(response.error->starts_with(c.error)) << *response.error;
        // A prefix-only error must go on with the failing step's own message.
        EXPECT_GT(response.error->size(), c.error.size()) << "no message from the failing step";
      }
    }
  }
  // Failed exchanges give their connections back; the two answered ones stay alive.
  EXPECT_TRUE(test::wait_until([&] { return peers->live_count() == 2; }, 5s));
}

// With room for one, the first answered offer keeps its connection, so the second fails when its
// connection is created.
TEST_F(SignalingHandlerTest, AnOfferBeyondTheLiveLimitIsRefusedAsAPeerConnectionFailure) {
  auto peers = std::make_shared<WebRtcPeers>(WebRtcPeers::Limits{.max_live = 1});
  EXPECT_TRUE(handle("offer", test::kAiortcOffer, peers).success);
  SignalingResponse refused = handle("offer", test::kChromiumOffer, peers);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "Failed to create peer connection: too many live peer connections");
}

// A reader refusal becomes its status with a plain-text body, while a request that reads becomes a
// 200 JSON reply even when the handler answers with success false.
TEST_F(SignalingHandlerTest, TheRouteWritesRefusalsAsTextAndAnswersAsJson) {
  auto peers = std::make_shared<WebRtcPeers>();
  auto serve = [&](std::optional<std::string> content_type, std::string body) {
    return runtime_->block_on(serve_signal(std::move(content_type), std::move(body), peers));
  };
  const std::string not_offer =
      R"({"type":"answer","session_id":"s","client_id":"c","sdp":"v=0"})";

  SignalHttpReply refused = serve("text/plain", not_offer);
  EXPECT_EQ(refused.status, 415u);
  EXPECT_EQ(refused.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "Expected request with `Content-Type: application/json`");

  SignalHttpReply answered = serve("application/json", not_offer);
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.content_type, "application/json");
  EXPECT_EQ(answered.body,
            R"({"success":false,"sdp":null,"ice_candidates":[],"error":"Only offer type supported"})");
}

}  // namespace
}  // namespace synchronizer_node::transport_server
