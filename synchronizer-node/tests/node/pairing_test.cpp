/*
 * Checks how a synchronizer node registers with a discovery gateway and pairs with the validators
 * the gateway lists. A scripted HTTP server on a loopback address plays the gateway: it answers
 * registration, heartbeat and validator-list requests and records each one, and each test points a
 * new node at its own address. The Pairing fixture runs coroutines on the runtime and reads or
 * changes the node's info behind its async lock. The tests then check the registration body, the
 * status, broadcast events, captured log lines, the links and pending connections a pass creates,
 * and that a link's task applies what is sent down its channel.
 */
#include "synchronizer_node/node/pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../networking/tests/stand_in_server.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/wait_until.hpp"

namespace synchronizer_node::node {
namespace {

using namespace std::chrono_literals;
using networking::ValidatorEndpoint;
using test_support::RecordedRequest;
using test_support::ScriptedAnswer;
using test_support::StandInServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::test_support::wait_until;
using Event = SynchronizerEvent;

// Wraps a validators array in the rest of a list response. Each entry lists an id, its endpoints,
// a region and a number, in the order ValidatorEndpoint takes them; total_validators is 9 here,
// yet the log counts the array's entries.
std::string list_answer(std::string_view validators) {
  return R"({"validators":)" + std::string(validators) +
         R"(,"regions":{},"last_updated":"2026-04-17T09:12:30Z","total_validators":9})";
}

// Takes only the events already queued for the receiver, without waiting.
std::vector<Event> drain(platform::BroadcastReceiver<Event>& events) {
  std::vector<Event> seen;
  for (auto next = events.try_recv(); next; next = events.try_recv()) seen.push_back(*next);
  return seen;
}

// A gateway stand-in: registration answered with `register_status`, heartbeats with 200, and
// the validator list requests with the answers of `lists` in turn (the last one repeated).
class Gateway {
 public:
  // The list answer index is min(fetches++, size - 1): with two answers, fetches 0, 1 and 2 get
  // answers 0, 1 and 1. At least one list answer is needed.
  Gateway(const std::string& address, unsigned register_status, std::vector<ScriptedAnswer> lists)
      : lists_(std::move(lists)),
        server_(address, [this, register_status](const RecordedRequest& request) {
          if (request.target == "/api/v1/validators/register") {
            return std::optional(ScriptedAnswer{register_status, ""});
          }
          if (request.target.starts_with("/validators/heartbeat")) {
            return std::optional(ScriptedAnswer{200, ""});
          }
          const std::size_t turn = std::min(fetches_++, lists_.size() - 1);
          return std::optional(lists_[turn]);
        }) {}

  std::string url() const { return server_.base_url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  std::vector<ScriptedAnswer> lists_;
  std::atomic<std::size_t> fetches_{0};
  // Declared after lists_ and fetches_, so those exist before the server can call the handler, and
  // the server is destroyed before them.
  StandInServer server_;
};

class Pairing : public ::testing::Test {
 protected:
  // Loopback requests must go straight to the scripted server, not through a proxy taken from the
  // environment; both spellings are set because clients read either one.
  Pairing() {
    ::setenv("no_proxy", "127.0.0.0/8,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
  }

  // A link's task waits on its channel, outside the runtime's queue, holding the node: it
  // would outlive the runtime. Dropping the links closes the channels, which hands the tasks
  // back to the runtime to end or to be destroyed with it.
  void TearDown() override {
    node->validator_links.erase_if([](const auto&, const auto&) { return true; });
  }

  // Replaces the fixture's node, so the earlier node is released once nothing else holds it.
  void make_node(const std::string& gateway_url) {
    node = SynchronizerNode::create("sync-a", "eu", gateway_url);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }

  // Returns a copy of the whole description, taken under the async read lock.
  SynchronizerInfo info() {
    return run([](std::shared_ptr<SynchronizerNode> n) -> boost::asio::awaitable<SynchronizerInfo> {
      co_return *(co_await n->info.read());
    }(node));
  }

  void set_status(SynchronizerStatus status) {
    run([](std::shared_ptr<SynchronizerNode> n,
           SynchronizerStatus s) -> boost::asio::awaitable<void> {
      (co_await n->info.write())->status = s;
    }(node, status));
  }

  void set_max_sessions(std::uint32_t max) {
    run([](std::shared_ptr<SynchronizerNode> n, std::uint32_t m) -> boost::asio::awaitable<void> {
      (co_await n->info.write())->capabilities.max_sessions = m;
    }(node, max));
  }

  platform::Runtime runtime{2};
  // Points at port 1, where no test serves; tests that need a gateway call make_node first.
  std::shared_ptr<SynchronizerNode> node =
      SynchronizerNode::create("sync-a", "eu", "http://127.0.0.1:1");
};

// The document repeats max_sessions and synchronizer_id under metadata, adds node_type, and writes
// the key as its decimal bytes; i * 8 over 32 bytes runs from 0 to 248, so every value fits in a
// byte.
TEST(RegistrationDocument, CarriesTheNodeDescriptionAsTheGatewayReadsIt) {
  SynchronizerInfo info;
  info.synchronizer_id = "sync-a";
  info.peer_id = "sync-p";
  for (std::size_t i = 0; i < info.public_key.size(); ++i) {
    info.public_key[i] = static_cast<std::uint8_t>(i * 8);
  }
  info.endpoints = {"https://1.2.3.4:7083/webtransport", "http://1.2.3.4:7080"};
  info.region = "eu";
  info.capabilities.max_sessions = 7;
  info.capabilities.storage_gb = 50;
  std::string key;
  for (std::size_t i = 0; i < info.public_key.size(); ++i) {
    if (i != 0) key += ',';
    key += std::to_string(i * 8);
  }
  EXPECT_EQ(platform::write_json(registration_document(info)),
            R"({"capabilities":{"bandwidth_mbps":1000,"max_sessions":7,"storage_gb":50,)"
            R"("supported_protocols":["v1"]},)"
            R"("endpoints":["https://1.2.3.4:7083/webtransport","http://1.2.3.4:7080"],)"
            R"("metadata":{"max_sessions":7,"synchronizer_id":"sync-a"},)"
            R"("node_type":"synchronizer","peer_id":"sync-p","public_key":[)" +
                key + R"(],"region":"eu"})");
}

// Only an accepted registration moves the node to WaitingForValidator, publishes Registered and
// logs; a refusal returns the status line as its error and leaves everything else as it was.
TEST_F(Pairing, RegistrationSetsWaitingForValidatorOnlyWhenTheGatewayAccepts) {
  struct Case {
    unsigned status;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {201, std::nullopt},
      {503, "Failed to register with discovery gateway: HTTP 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets its own server, so the recorded requests start empty.
    Gateway gateway("127.0.1.11", c.status, {ScriptedAnswer{200, list_answer("[]")}});
    make_node(gateway.url());
    auto events = node->events.subscribe();
    platform::log::CapturedLog log("synchronizer_node=info");
    const PairingResult registered = run(register_with_discovery(*node));

    const std::vector<RecordedRequest> requests = gateway.requests();
    // register_with_discovery only registers: it sends no heartbeat and fetches no list.
    ASSERT_EQ(requests.size(), 1u);
    // The body must be exactly the document built from the node's current description.
    EXPECT_EQ(requests[0].body, platform::write_json(registration_document(info())));
    if (c.error) {
      ASSERT_FALSE(registered);
      EXPECT_EQ(registered.error(), *c.error);
      EXPECT_EQ(info().status, SynchronizerStatus::Registering);
      EXPECT_TRUE(drain(events).empty());
      EXPECT_TRUE(log.messages().empty());
    } else {
      EXPECT_TRUE(registered);
      EXPECT_EQ(info().status, SynchronizerStatus::WaitingForValidator);
      EXPECT_THAT(drain(events), ElementsAre(Event{Event::Registered{}}));
      EXPECT_THAT(log.messages(), ElementsAre("Synchronizer registered with discovery gateway"));
    }
  }
}

// When registration fails, the task logs the reason and returns: with one request in total,
// neither the heartbeat nor the pairing loop has started, and the status stays Registering.
TEST_F(Pairing, ARefusedRegistrationLeavesTheNodeStandalone) {
  Gateway gateway("127.0.1.12", 500, {ScriptedAnswer{200, list_answer("[]")}});
  make_node(gateway.url());
  platform::log::CapturedLog log("synchronizer_node=info");
  run(discovery_registration_task(node));
  EXPECT_THAT(log.messages(),
              ElementsAre("Discovery registration failed (Failed to register with discovery "
                          "gateway: HTTP 500 Internal Server Error). Continuing in standalone "
                          "mode so local APIs stay available."));
  EXPECT_EQ(gateway.requests().size(), 1u);
  EXPECT_EQ(info().status, SynchronizerStatus::Registering);
}

// After an accepted registration the heartbeat and the validator check run on their own, so the
// test waits on their visible effects instead of on the task.
TEST_F(Pairing, AnAcceptedRegistrationStartsTheHeartbeatAndThePairing) {
  Gateway gateway("127.0.1.13", 200,
                  {ScriptedAnswer{
                      200, list_answer(R"([["v1",["ws://10.0.0.7:9001"],"eu",0.1]])")}});
  make_node(gateway.url());
  const std::string peer_id = info().peer_id;
  platform::log::CapturedLog log("synchronizer_node=info,networking::discovery_client=debug");
  run(discovery_registration_task(node));
  ASSERT_TRUE(wait_until([&] { return node->validator_links.size() == 1; }, 10s));
  ASSERT_TRUE(log.wait_for_message("Heartbeat sent successfully", 10s));

  std::vector<std::string> targets;
  for (const RecordedRequest& request : gateway.requests()) {
    targets.push_back(request.method + " " + request.target);
  }
  // The list query carries the node's region and the client's limit of 20; the heartbeat names the
  // node's peer id.
  EXPECT_THAT(targets, ::testing::UnorderedElementsAre(
                           "POST /api/v1/validators/register",
                           "POST /validators/heartbeat?peer_id=" + peer_id,
                           "GET /validators?regions=eu&max=20"));
  // The check task runs beside the registration task once that has started it, so the two
  // tasks' lines interleave in any order; each task's own lines keep theirs.
  std::vector<std::string> node_lines;
  std::vector<std::string> check_lines;
  // Lines from the discovery client are dropped, which leaves the node's own lines and those of
  // the check task.
  for (const std::string& message : log.messages()) {
    if (message.starts_with("Found ") || message.starts_with("Initiating ")) {
      check_lines.push_back(message);
    } else if (message.find("discovery gateway at") == std::string::npos &&
               message.find("Successfully registered") == std::string::npos &&
               message.find("Heartbeat sent") == std::string::npos &&
               message.find("Fetch") == std::string::npos) {
      node_lines.push_back(message);
    }
  }
  EXPECT_THAT(node_lines, ElementsAre("Synchronizer registered with discovery gateway",
                                      "Registered with discovery gateway",
                                      "Starting to wait for validator connections...",
                                      "Waiting for validator connections..."));
  EXPECT_THAT(check_lines, ElementsAre("Found 1 validators in the network",
                                       "Initiating connection to validator: v1"));
  // The link sets Connected only after the log lines above, so the status is polled.
  EXPECT_TRUE(wait_until([&] { return info().status == SynchronizerStatus::Connected; }, 10s));
}

// One pass over six entries. The first v-eu is paired on its first endpoint; v-us-80 with 0.8 is
// refused while v-us-81 with 0.81 is accepted; the second v-eu is skipped because it is already
// linked; v-bare is refused before its empty endpoint list matters; v-EU is refused because the
// region match is case-sensitive.
TEST_F(Pairing, APassPairsEveryAcceptableValidatorOnce) {
  Gateway gateway("127.0.1.14", 200,
                  {ScriptedAnswer{200, list_answer(R"([
                      ["v-eu", ["ws://a:1", "ws://a:2"], "eu", 0.1],
                      ["v-us-80", ["ws://b"], "us", 0.8],
                      ["v-us-81", ["ws://c"], "us", 0.81],
                      ["v-eu", ["ws://d"], "eu", 0.9],
                      ["v-bare", [], "us", 0.5],
                      ["v-EU", ["ws://e"], "EU", 0.1]])")}});
  make_node(gateway.url());
  // Starting from Active makes the switch to Connected visible.
  set_status(SynchronizerStatus::Active);
  auto events = node->events.subscribe();
  platform::log::CapturedLog log("synchronizer_node=info");

  EXPECT_TRUE(run(check_for_validators(node)));
  EXPECT_THAT(log.messages(), ElementsAre("Found 6 validators in the network",
                                          "Initiating connection to validator: v-eu",
                                          "Initiating connection to validator: v-us-81"));
  // Each pairing publishes Assigned with the chosen endpoint, then Connected, before the next
  // entry is handled.
  EXPECT_THAT(drain(events), ElementsAre(Event{Event::ValidatorAssigned{"v-eu", "ws://a:1"}},
                                         Event{Event::ValidatorConnected{"v-eu"}},
                                         Event{Event::ValidatorAssigned{"v-us-81", "ws://c"}},
                                         Event{Event::ValidatorConnected{"v-us-81"}}));
  // A new link sets Connected whatever the status was.
  EXPECT_EQ(info().status, SynchronizerStatus::Connected);
  std::map<std::string, std::string> links;
  node->validator_links.for_each([&](const std::string& id, const ValidatorConnection& link) {
    EXPECT_EQ(link.validator_id, id);
    EXPECT_TRUE(std::holds_alternative<ConnectionStatus::Connected>(link.status.value));
    links[id] = link.endpoint;
  });
  EXPECT_EQ(links,
            (std::map<std::string, std::string>{{"v-eu", "ws://a:1"}, {"v-us-81", "ws://c"}}));
  // Pending entries are keyed by fresh ids, so they are compared as text in a multiset.
  std::multiset<std::string> pending;
  node->pending_connections.for_each([&](const platform::Uuid&, const PendingConnection& entry) {
    EXPECT_TRUE(std::holds_alternative<ConnectionStatus::Pending>(entry.status.value));
    pending.insert(entry.validator_id + " " + entry.endpoint);
  });
  EXPECT_EQ(pending, (std::multiset<std::string>{"v-eu ws://a:1", "v-us-81 ws://c"}));

  // The link's task applies what is fed into its channel.
  const platform::Uuid session = platform::Uuid::random_v4();
  // The copy holds the link's sender, which is why it is reset before the end.
  auto link = node->validator_links.get("v-eu");
  ASSERT_TRUE(link && link->message_tx);
  networking::SessionMessage open{
      networking::SessionMessageType{
          networking::SessionMessageType::Connect{"app", "coder-1", "eu", "1"}},
      session};
  EXPECT_TRUE(link->message_tx->try_send(open));
  // The task announces the session once it has stored it; nothing else is published meanwhile.
  std::vector<Event> applied;
  // drain empties the queue on each poll, so the events are accumulated across polls.
  EXPECT_TRUE(wait_until([&] {
    for (Event& event : drain(events)) applied.push_back(std::move(event));
    return !applied.empty();
  }, 10s));
  ASSERT_THAT(applied, ElementsAre(Event{Event::SessionStarted{session}}));
  EXPECT_EQ(node->sessions.get(session)->validator_id, "v-eu");

  // A second pass over the same list pairs nobody again.
  EXPECT_TRUE(run(check_for_validators(node)));
  EXPECT_TRUE(drain(events).empty());
  EXPECT_EQ(node->pending_connections.size(), 2u);

  // Nothing but this test holds the node once its link tasks have ended; going first, it takes
  // its gateway client's transfer thread with it, before the runtime goes.
  link.reset();
  node->validator_links.erase_if([](const auto&, const auto&) { return true; });
  // A count of 1 shows that the link tasks have released their references to the node.
  EXPECT_TRUE(wait_until([&] { return node.use_count() == 1; }, 10s));
}

// The first accepted validator has no endpoints, so the whole pass fails with that error: v-ok
// after it is never paired, and no event, link or status change remains.
TEST_F(Pairing, AnAcceptedValidatorWithoutEndpointsEndsThePass) {
  Gateway gateway("127.0.1.15", 200,
                  {ScriptedAnswer{
                      200, list_answer(R"([["v-bare",[],"eu",1],["v-ok",["ws://x"],"eu",1]])")}});
  make_node(gateway.url());
  auto events = node->events.subscribe();
  const PairingResult checked = run(check_for_validators(node));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "No endpoints for validator");
  EXPECT_EQ(node->validator_links.size(), 0u);
  EXPECT_EQ(node->pending_connections.size(), 0u);
  EXPECT_TRUE(drain(events).empty());
  EXPECT_EQ(info().status, SynchronizerStatus::Registering);
}

// A candidate is accepted only while the stored sessions number fewer than max_sessions: 0/0 no,
// 1/0 yes, 1/1 no, 2/1 yes, 1/2 no. The candidate's region matches the node's eu, so every refusal
// comes from the limit.
TEST_F(Pairing, TheSessionLimitIsTestedBeforeTheRegion) {
  struct Case {
    std::uint32_t max_sessions;
    std::size_t sessions;
    bool accepted;
  };
  const Case cases[] = {{0, 0, false}, {1, 0, true}, {1, 1, false}, {2, 1, true}, {1, 2, false}};
  const ValidatorEndpoint candidate{"v", {"ws://v"}, "eu", 1.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_sessions << " " << c.sessions);
    make_node("http://127.0.0.1:1");
    set_max_sessions(c.max_sessions);
    for (std::size_t i = 0; i < c.sessions; ++i) {
      const platform::Uuid id = platform::Uuid::random_v4();
      // Filling the sessions map directly sets the count without opening sessions through
      // messages.
      node->sessions.insert_or_assign(id, SessionState{"v0", "coder", id});
    }
    EXPECT_EQ(run(should_connect_to_validator(*node, candidate)), c.accepted);
  }
}

// The first fetch gets a 500, which the loop logs before trying again 300 ms later; the second
// answer's v1, in us with 0.9, is then paired.
TEST_F(Pairing, TheCheckLoopLogsAFailedPassAndTriesAgain) {
  Gateway gateway("127.0.1.16", 200,
                  {ScriptedAnswer{500, ""},
                   ScriptedAnswer{200, list_answer(R"([["v1",["ws://x"],"us",0.9]])")}});
  make_node(gateway.url());
  platform::log::CapturedLog log("synchronizer_node=info");
  // The loop is spawned and keeps running, so the test polls for the link instead of awaiting the
  // task.
  platform::spawn(validator_check_task(node, 300ms));
  ASSERT_TRUE(wait_until([&] { return node->validator_links.size() == 1; }, 10s));
  EXPECT_THAT(log.messages(),
              ::testing::Contains("Failed to check for validators: Failed to fetch validators: "
                                  "HTTP 500 Internal Server Error"));
}

}  // namespace
}  // namespace synchronizer_node::node
