#include "networking/transport_hierarchy/webrtc_connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "../stand_in_server.hpp"
#include "networking/transport_hierarchy/webrtc_stack.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "webrtc_test_support.hpp"

namespace networking {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ReadSignalingAnswer, ReadsTheFourKeysStrictly) {
  struct Case {
    std::string_view body;
    std::optional<SignalingAnswer> answer;  // nothing: refused
    std::string_view why;                   // part of the refusal
  };
  const Case cases[] = {
      {R"({"success":true,"sdp":"v=0","ice_candidates":[],"error":null})",
       SignalingAnswer{true, "v=0", {}, std::nullopt}, ""},
      {R"({"success":false,"sdp":null,"ice_candidates":[],"error":"busy"})",
       SignalingAnswer{false, std::nullopt, {}, "busy"}, ""},
      // The same record as an array, and a member we do not know.
      {R"([true,"v=0",["candidate:1"],null])", SignalingAnswer{true, "v=0", {"candidate:1"}, std::nullopt}, ""},
      {R"({"success":true,"sdp":"v=0","ice_candidates":[],"error":null,"x":1})",
       SignalingAnswer{true, "v=0", {}, std::nullopt}, ""},
      {"", std::nullopt, "not JSON"},
      {"<html>", std::nullopt, "not JSON"},
      {R"({"success":true,"success":false,"sdp":null,"ice_candidates":[],"error":null})",
       std::nullopt, "not JSON"},
      {R"({"success":true,"sdp":"v=0","ice_candidates":[]})", std::nullopt,
       "missing key \"error\""},
      {R"({"success":"yes","sdp":"v=0","ice_candidates":[],"error":null})", std::nullopt,
       "\"success\" must be a boolean"},
      {R"({"success":true,"sdp":5,"ice_candidates":[],"error":null})", std::nullopt,
       "\"sdp\" must be a string or null"},
      {R"({"success":true,"sdp":"v=0","ice_candidates":null,"error":null})", std::nullopt,
       "\"ice_candidates\" must be an array of strings"},
      {R"({"success":true,"sdp":"v=0","ice_candidates":[1],"error":null})", std::nullopt,
       "\"ice_candidates\" must be an array of strings"},
      {R"({"success":false,"sdp":null,"ice_candidates":[],"error":false})", std::nullopt,
       "\"error\" must be a string or null"},
      {R"([true,"v=0",[]])", std::nullopt, "an object or an array of 4 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_signaling_answer(c.body);
    if (c.answer) {
      ASSERT_TRUE(std::holds_alternative<SignalingAnswer>(read)) << std::get<std::string>(read);
      EXPECT_EQ(std::get<SignalingAnswer>(read), *c.answer);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      EXPECT_THAT(std::get<std::string>(read), HasSubstr(c.why));
    }
  }
}

TEST(WriteSignalingOffer, WritesTheNodesRequestWithNoCandidates) {
  const auto written = write_signaling_offer("s-1", "c\"2", "v=0\r\n");
  EXPECT_EQ(written,
            R"({"type":"offer","session_id":"s-1","client_id":"c\"2","sdp":"v=0\r\n","ice_candidates":[]})");
}

// connect_webrtc against a scripted signalling endpoint: what it offers and how each kind of
// answer that is no usable answer fails.
class ConnectWebRTCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = test_support::enter_private_network()) GTEST_SKIP() << *why;
    runtime_.emplace(2);
  }
  void TearDown() override {
    if (runtime_) WebRTCStack::shared().call([] {});
  }

  // The failure of one connect, which must fail.
  TransportError failure(std::string url, TransportOptions options = {}) {
    try {
      runtime_->block_on(connect_webrtc(url, options));
    } catch (const TransportError& error) {
      return error;
    }
    ADD_FAILURE() << "connected to " << url;
    return TransportError(TransportErrorKind::channel, "");
  }

  std::optional<platform::Runtime> runtime_;
};

TEST_F(ConnectWebRTCTest, OffersOneDataOnlyBundleWithEveryCandidate) {
  ::test_support::StandInServer server("198.18.0.2", [](const auto&) {
    return ::test_support::ScriptedAnswer{
        200, R"({"success":false,"sdp":null,"ice_candidates":[],"error":"busy"})"};
  });
  failure(server.base_url() + "/signal");
  ASSERT_TRUE(server.wait_for(1));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/signal");
  EXPECT_EQ(request.content_type, "application/json");
  const auto offer = platform::parse_json(request.body);
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["type"], "offer");
  EXPECT_TRUE((*offer)["session_id"].is_string());
  EXPECT_TRUE((*offer)["client_id"].is_string());
  EXPECT_EQ((*offer)["ice_candidates"], platform::Json::array());
  const std::string sdp = (*offer)["sdp"];
  // One media line, the data channel's, in a bundle; the gathered candidates are in it.
  EXPECT_EQ(sdp.find("m="), sdp.rfind("m="));
  EXPECT_THAT(sdp, AllOf(HasSubstr("m=application"), HasSubstr("webrtc-datachannel"),
                         HasSubstr("a=group:BUNDLE"), HasSubstr("a=candidate:"),
                         HasSubstr("198.18.0.")));
}

TEST_F(ConnectWebRTCTest, AnswersThatAreNoAnswerFailWithTheirReason) {
  struct Case {
    unsigned status;
    std::string body;
    std::string_view message;                 // part of the error's message
    std::optional<std::string_view> cause;    // part of its one cause
  };
  const Case cases[] = {
      {500, "oops", "answered 500 Internal Server Error", std::nullopt},
      {200, "<html>", "gave no valid answer", "not JSON"},
      {200, R"({"success":true,"sdp":"v=0","ice_candidates":[]})", "gave no valid answer",
       "missing key \"error\""},
      {200, R"({"success":false,"sdp":null,"ice_candidates":[],"error":"Invalid SDP: line 1"})",
       "refused the offer", "Invalid SDP: line 1"},
      {200, R"({"success":true,"sdp":null,"ice_candidates":[],"error":null})", "refused the offer",
       "no reason given"},
      {200, R"({"success":true,"sdp":"hello","ice_candidates":[],"error":null})",
       "webrtcbin refused the answer", std::nullopt},
      {200, R"({"success":true,"sdp":"","ice_candidates":[],"error":null})",
       "invalid answer: the SDP text is empty", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ::test_support::StandInServer server("198.18.0.2", [&](const auto&) {
      return ::test_support::ScriptedAnswer{c.status, c.body};
    });
    const auto error = failure(server.base_url() + "/signal");
    EXPECT_EQ(error.kind(), TransportErrorKind::channel);
    EXPECT_THAT(error.message(), HasSubstr(c.message));
    if (c.cause) {
      ASSERT_EQ(error.causes().size(), 1u);
      EXPECT_THAT(error.causes()[0], HasSubstr(*c.cause));
    } else {
      EXPECT_THAT(error.causes(), ElementsAre());
    }
  }
}

TEST_F(ConnectWebRTCTest, AnEndpointThatDoesNotAnswerFailsWithinTheAttemptLimit) {
  ::test_support::StandInServer server("198.18.0.2", [](const auto&) {
    return std::optional<::test_support::ScriptedAnswer>();
  });
  TransportOptions options;
  options.attempt_limit = 500ms;
  const auto started = std::chrono::steady_clock::now();
  const auto error = failure(server.base_url() + "/signal", options);
  // Well past the limit (a loaded sanitizer run took 5.9 s once) and still short of the 10 s
  // default that would be used if the option were lost.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_THAT(error.message(), HasSubstr("Timeout was reached"));
}

TEST_F(ConnectWebRTCTest, ErrorsNeverShowTheUrlsUserInformation) {
  const auto error = failure("http://user:hunter2@198.18.0.2:9/signal");
  EXPECT_THAT(error.message(), AllOf(HasSubstr("198.18.0.2:9"), Not(HasSubstr("hunter2"))));
}

TEST_F(ConnectWebRTCTest, AnUnusableIceServerFailsBeforeAnythingIsSent) {
  TransportOptions options;
  options.ice_servers = {{{"turn:relay.example.org:3478"}, "", ""}};
  const auto error = failure("http://198.18.0.2:9/signal", options);
  EXPECT_THAT(error.message(), HasSubstr("has no credential"));
}

}  // namespace
}  // namespace networking
