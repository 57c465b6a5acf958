#include "synchronizer_node/main/validator_registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../../networking/tests/stand_in_server.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node {
namespace {

using namespace std::chrono_literals;
using test_support::RecordedRequest;
using test_support::ScriptedAnswer;
using test_support::StandInServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The endpoint given to registration and heartbeat; it must appear unchanged in registration
// bodies and re-registration lines.
constexpr std::string_view kPublicEndpoint = "ws://203.0.113.7:7081";

// Replaces each "{name}" of `text` by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string token = "{" + name + "}";
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), value);
      // Searching resumes after the inserted value, so a value that itself contains the token is
      // not replaced again. Without this, such a value would loop forever.
      at += value.size();
    }
  }
  return text;
}

// Waits until `count` messages hold `text`; false after `timeout`. For lines written by a task
// on the workers.
bool wait_for_count(const platform::log::CapturedLog& log, std::string_view text,
                    std::size_t count, std::chrono::milliseconds timeout = 10s) {
  // Polls every 5 ms. It counts messages containing `text`, not occurrences, and returns as soon
  // as `count` is reached, so more may follow.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t seen = 0;
    for (const std::string& message : log.messages()) {
      seen += message.find(text) != std::string::npos;
    }
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(ValidatorBaseUrl, RemovesEveryTrailingSlashAndNothingElse) {
  // Every trailing slash is removed; inner doubled slashes stay, and "/" alone becomes empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://v:1", "http://v:1"},
      {"http://v:1/", "http://v:1"},
      {"http://v:1///", "http://v:1"},
      {"http://v:1/api/", "http://v:1/api"},
      {"http://v:1//api", "http://v:1//api"},
      {"/", ""},
  };
  for (const auto& [url, base] : cases) EXPECT_EQ(validator_base_url(url), base) << url;
}

TEST(DecodeBodyText, FollowsTheDeclaredCharset) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string text;
  };
  // No charset means UTF-8. The charset parameter is matched without regard to case and may be
  // quoted. Latin-1 and UTF-16LE bodies are converted to UTF-8. An unknown charset falls back to
  // UTF-8 decoding, and invalid bytes, including an odd trailing UTF-16 byte, become U+FFFD.
  const Case cases[] = {
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"a\xFF" "b", "application/json", "a\xEF\xBF\xBD" "b"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain;CHARSET=\"latin1\"", "caf\xC3\xA9"},
      {std::string("n\0o\0\xD8", 5), "text/plain; charset=utf-16le", "no\xEF\xBF\xBD"},
      {"a\xFF", "text/plain; charset=x-no-such-charset", "a\xEF\xBF\xBD"},
      {"a\xFF", "text/plain; charset=UTF-8", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
  }
}

class DirectRegistration : public ::testing::Test {
 protected:
  DirectRegistration() {
    ::setenv("no_proxy", "127.0.0.0/8,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
  }

  // Runs registration to completion on the runtime's workers. Callers pass a short timeout so a
  // silent validator does not slow the test.
  void register_all(const std::vector<std::string>& urls,
                    std::chrono::milliseconds timeout = kValidatorRequestTimeout) {
    runtime.block_on(register_with_validators(node, urls, "sync-a", std::string(kPublicEndpoint),
                                              "eu", timeout));
  }

  node::SynchronizerStatus status() {
    using Status = node::SynchronizerStatus;
    // The node's info is read through an awaitable lock, so the read runs as a coroutine on the
    // runtime.
    return runtime.block_on(
        [](std::shared_ptr<node::SynchronizerNode> n) -> boost::asio::awaitable<Status> {
          co_return (co_await n->info.read())->status;
        }(node));
  }

  // Returns link IDs sorted, and checks that each link is keyed by and points at the URL exactly
  // as given, in the Connected state.
  std::vector<std::string> link_ids() {
    std::vector<std::string> ids;
    node->validator_links.for_each([&](const std::string& id,
                                       const node::ValidatorConnection& link) {
      EXPECT_EQ(link.validator_id, id);
      EXPECT_EQ(link.endpoint, id);
      EXPECT_TRUE(std::holds_alternative<node::ConnectionStatus::Connected>(link.status.value));
      ids.push_back(id);
    });
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Two worker threads run the registration coroutines and the info reads.
  platform::Runtime runtime{2};
  std::shared_ptr<node::SynchronizerNode> node =
      node::SynchronizerNode::create("sync-a", "eu", "http://127.0.0.1:1");
};

// Each URL is tried in turn, even after failures. A success logs the response body on its own line
// and adds a link keyed by the URL as given. Requests go to the URL with trailing slashes removed,
// followed by /synchronizers/register. A repeated URL registers twice but makes one link. Status
// becomes Connected with the link count only after some success; otherwise it stays Registering
// with no status line. User info shows as *** in lines, and non-http schemes fail without
// connecting.
TEST_F(DirectRegistration, EachUrlInTurnWithItsOutcomeLogged) {
  struct Case {
    std::string name;
    std::vector<std::string> urls;
    std::vector<std::string> messages;
    std::vector<std::string> links;
    node::SynchronizerStatus status;
  };
  // {ok} answers 200 "welcome", {refusing} 500, {silent} never; {down} has no listener.
  const Case cases[] = {
      {"refused, then accepted",
       {"{refusing}", "{ok}"},
       {"Registering directly with 2 validator(s)",
        "Failed to register with {refusing}: HTTP 500 Internal Server Error",
        "Registered with validator: {ok}", "  Response: welcome",
        "Status -> Connected (1 direct validator(s))"},
       {"{ok}"},
       node::SynchronizerStatus::Connected},
      {"none reachable",
       {"{down}", "{down}/"},
       {"Registering directly with 2 validator(s)",
        "Failed to connect to {down}: error sending request for url "
        "({down}/synchronizers/register): Couldn't connect to server",
        "Failed to connect to {down}/: error sending request for url "
        "({down}/synchronizers/register): Couldn't connect to server"},
       {},
       node::SynchronizerStatus::Registering},
      {"the same URL twice makes one link",
       {"{ok}", "{ok}"},
       {"Registering directly with 2 validator(s)", "Registered with validator: {ok}",
        "  Response: welcome", "Registered with validator: {ok}", "  Response: welcome",
        "Status -> Connected (1 direct validator(s))"},
       {"{ok}"},
       node::SynchronizerStatus::Connected},
      {"trailing slashes stay in the lines and the link",
       {"{ok}///", "{ok}"},
       {"Registering directly with 2 validator(s)", "Registered with validator: {ok}///",
        "  Response: welcome", "Registered with validator: {ok}", "  Response: welcome",
        "Status -> Connected (2 direct validator(s))"},
       {"{ok}", "{ok}///"},
       node::SynchronizerStatus::Connected},
      {"user information is masked in the lines, kept in the link",
       {"http://user:secret@{ok_host}", "http://user:secret@{down_host}/"},
       {"Registering directly with 2 validator(s)",
        "Registered with validator: http://***@{ok_host}", "  Response: welcome",
        "Failed to connect to http://***@{down_host}/: error sending request for url "
        "(http://***@{down_host}/synchronizers/register): Couldn't connect to server",
        "Status -> Connected (1 direct validator(s))"},
       {"http://user:secret@{ok_host}"},
       node::SynchronizerStatus::Connected},
      {"only http and https are requested",
       {"ftp://{ok_host}/", "file:///etc/passwd"},
       {"Registering directly with 2 validator(s)",
        "Failed to connect to ftp://{ok_host}/: error sending request for url "
        "(ftp://{ok_host}/synchronizers/register): Unsupported protocol",
        "Failed to connect to file:///etc/passwd: error sending request for url "
        "(file:///etc/passwd/synchronizers/register): Unsupported protocol"},
       {},
       node::SynchronizerStatus::Registering},
      {"a silent validator is given up after the time limit",
       {"{silent}", "{ok}"},
       {"Registering directly with 2 validator(s)",
        "Failed to connect to {silent}: error sending request for url "
        "({silent}/synchronizers/register): Timeout was reached",
        "Registered with validator: {ok}", "  Response: welcome",
        "Status -> Connected (1 direct validator(s))"},
       {"{ok}"},
       node::SynchronizerStatus::Connected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node per case, so links and status left by the previous case do not carry over.
    node = node::SynchronizerNode::create("sync-a", "eu", "http://127.0.0.1:1");
    StandInServer ok("127.0.0.91", [](const RecordedRequest&) {
      return ScriptedAnswer{200, "welcome", "text/plain"};
    });
    StandInServer refusing("127.0.0.92", [](const RecordedRequest&) {
      return ScriptedAnswer{500, "no"};
    });
    StandInServer silent("127.0.0.93", [](const RecordedRequest&) { return std::nullopt; });
    const std::map<std::string, std::string> values = {
        {"ok", ok.base_url()},
        {"ok_host", ok.base_url().substr(7)},
        {"refusing", refusing.base_url()},
        {"silent", silent.base_url()},
        {"down", "http://127.0.0.94:1"},
        {"down_host", "127.0.0.94:1"}};
    std::vector<std::string> urls;
    for (const std::string& url : c.urls) urls.push_back(fill(url, values));
    std::vector<std::string> messages;
    for (const std::string& message : c.messages) messages.push_back(fill(message, values));
    std::vector<std::string> links;
    for (const std::string& link : c.links) links.push_back(fill(link, values));

    platform::log::CapturedLog log("synchronizer_node=info");
    register_all(urls, 500ms);
    EXPECT_EQ(log.messages(), messages);
    EXPECT_EQ(link_ids(), links);
    EXPECT_EQ(status(), c.status);
    // Every request that reached `ok`, repeats and slash-suffixed URLs included, used the register
    // path.
    for (const RecordedRequest& request : ok.requests()) {
      EXPECT_EQ(request.target, "/synchronizers/register");
    }
  }
}

TEST_F(DirectRegistration, SendsTheRegistrationDocumentWithTheCurrentCapabilities) {
  StandInServer validator("127.0.0.95", [](const RecordedRequest&) {
    return ScriptedAnswer{201, ""};
  });
  std::string peer_id;
  // Capabilities are changed before registering, so the body must carry the current values rather
  // than those set at creation. The peer ID is copied out to build the expected body.
  runtime.block_on([](std::shared_ptr<node::SynchronizerNode> n,
                      std::string& peer) -> boost::asio::awaitable<void> {
    auto info = co_await n->info.write();
    info->capabilities.max_sessions = 7;
    info->capabilities.storage_gb = 50;
    peer = info->peer_id;
  }(node, peer_id));
  platform::log::CapturedLog log("synchronizer_node=info");
  register_all({validator.base_url() + "/"});

  const std::vector<RecordedRequest> requests = validator.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/synchronizers/register");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // Keys appear in alphabetical order at both levels. bandwidth_mbps keeps the node's own 1000,
  // since only the other two values were changed.
  EXPECT_EQ(requests[0].body,
            R"({"capabilities":{"bandwidth_mbps":1000,"max_sessions":7,"storage_gb":50},)"
            R"("endpoint":"ws://203.0.113.7:7081","peer_id":")" +
                peer_id + R"(","region":"eu","sync_id":"sync-a"})");
  // An empty answer body is still shown, and the validator is linked.
  EXPECT_THAT(log.messages(), ::testing::Contains("  Response: "));
  EXPECT_EQ(link_ids(), std::vector<std::string>{validator.base_url() + "/"});
  // A direct link is fed by nothing: its receiving end is gone.
  auto link = node->validator_links.get(validator.base_url() + "/");
  ASSERT_TRUE(link && link->message_tx);
  networking::SessionMessage message{};
  // The link holds a sender for session messages, but try_send fails because no receiver exists.
  EXPECT_FALSE(link->message_tx->try_send(message));
}

class ValidatorHeartbeat : public DirectRegistration {
 protected:
  // Spawns the task on the workers; it runs until the runtime goes.
  void start(std::vector<std::string> urls, std::chrono::milliseconds period = 1h) {
    // The 500 ms request limit bounds each request. The default one-hour period leaves only the
    // first pass within a test unless a shorter period is given.
    platform::spawn(validator_heartbeat_task(std::move(urls), "sync-a", "sync-peer",
                                             std::string(kPublicEndpoint), "eu", period, 500ms));
  }
};

TEST_F(ValidatorHeartbeat, BeatsAtOnceThenEveryPeriodAndGoesOnPastAnUnreachableValidator) {
  StandInServer validator("127.0.0.96", [](const RecordedRequest&) {
    return ScriptedAnswer{200, "not registered"};
  });
  platform::log::CapturedLog log("synchronizer_node=info");
  // The double slash on the first URL is dropped from the request target, as the loop below
  // checks.
  start({validator.base_url() + "//", "http://127.0.0.94:1"}, 200ms);
  // The first pass comes at once, so a second one proves the period. The unreachable URL ends
  // each pass, and the next pass waits for the period: nothing is in flight once its second
  // line is in.
  ASSERT_TRUE(
      wait_for_count(log, "Heartbeat failed for http://127.0.0.94:1: error sending request", 2));
  EXPECT_GE(validator.requests().size(), 2u);
  for (const RecordedRequest& request : validator.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/synchronizers/heartbeat");
    EXPECT_EQ(request.content_type, "application/json");
    // A heartbeat carries only the active session count and the ID: no endpoint, peer or region.
    EXPECT_EQ(request.body, R"({"active_sessions":0,"sync_id":"sync-a"})");
  }
  // A 2xx answer leads to nothing, whatever its body says.
  EXPECT_THAT(log.messages(), Not(::testing::Contains(HasSubstr("egister"))));
}

TEST_F(ValidatorHeartbeat, RefusalsThatSayNotRegisteredAreAnsweredWithARegistration) {
  struct Case {
    std::string name;
    ScriptedAnswer heartbeat;
    std::optional<ScriptedAnswer> registration;  // nothing: held past the time limit
    bool registers;
    std::string line;  // "" when the pass logs nothing for the validator
  };
  // A non-2xx heartbeat whose body contains "not registered" in exactly these lowercase letters
  // triggers one registration request, and its outcome is logged whichever way it goes. Other
  // refusals log nothing for this validator. The re-registration body, unlike direct registration,
  // has no capabilities.
  const Case cases[] = {
      {"accepted re-registration",
       {500, "validator: sync-a is not registered here"}, ScriptedAnswer{200, ""}, true,
       "Re-registered with {v} (endpoint: ws://203.0.113.7:7081)"},
      {"refused re-registration",
       {404, "not registered"}, ScriptedAnswer{503, ""}, true,
       "Re-registration with {v} failed: HTTP 503 Service Unavailable"},
      {"unanswered re-registration",
       {410, "not registered"}, std::nullopt, true,
       "Re-registration with {v} failed: error sending request for url "
       "({v}/synchronizers/register): Timeout was reached"},
      {"other capitals", {500, "Not Registered"}, ScriptedAnswer{200, ""}, false, ""},
      {"refusal without the words", {503, "busy"}, ScriptedAnswer{200, ""}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Heartbeats get the case's refusal. Any other request gets the registration answer, or no
    // reply when that is empty.
    StandInServer validator("127.0.0.97", [&](const RecordedRequest& request) {
      if (request.target == "/synchronizers/heartbeat") return std::optional(c.heartbeat);
      return c.registration;
    });
    const std::string v = validator.base_url();
    platform::log::CapturedLog log("synchronizer_node=info");
    // Requests go one at a time, so the line for the unreachable URL after it closes the pass.
    const std::string last = "Heartbeat failed for http://127.0.0.98:1";
    // Only the held registration waits for the request time limit; where every request is
    // answered, the limit stays far above any answer's time, however busy the machine.
    const std::chrono::milliseconds request_timeout = c.registration ? 10'000ms : 1'000ms;
    {
      // A separate single-worker runtime in a block: leaving the block ends the runtime and the
      // task on it, so the task cannot outlive this case's server and log.
      platform::Runtime pass_runtime{1};
      platform::spawn(validator_heartbeat_task({v, "http://127.0.0.98:1"}, "sync-a", "sync-peer",
                                               std::string(kPublicEndpoint), "eu", 1h,
                                               request_timeout));
      // The unreachable URL comes second, so its line appears only once the first validator has
      // been fully handled.
      ASSERT_TRUE(log.wait_for_message(last, 30s));
    }
    std::vector<std::string> expected;
    if (!c.line.empty()) expected.push_back(fill(c.line, {{"v", v}}));
    std::vector<std::string> messages = log.messages();
    // The last line must be the unreachable URL's failure, and everything before it exactly the
    // expected line or nothing.
    ASSERT_FALSE(messages.empty());
    EXPECT_THAT(messages.back(), HasSubstr(last));
    messages.pop_back();
    EXPECT_EQ(messages, expected);

    const std::vector<RecordedRequest> requests = validator.requests();
    // One heartbeat, since the hour-long period allows one pass, plus one registration when the
    // case expects it.
    ASSERT_EQ(requests.size(), c.registers ? 2u : 1u);
    if (c.registers) {
      EXPECT_EQ(requests[1].method, "POST");
      EXPECT_EQ(requests[1].target, "/synchronizers/register");
      EXPECT_EQ(requests[1].content_type, "application/json");
      EXPECT_EQ(requests[1].body,
                R"({"endpoint":"ws://203.0.113.7:7081","peer_id":"sync-peer","region":"eu",)"
                R"("sync_id":"sync-a"})");
    }
  }
}

}  // namespace
}  // namespace synchronizer_node
