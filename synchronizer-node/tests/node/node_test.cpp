/*
 * Drives a SynchronizerNode through its validator message handling and checks what it stores,
 * publishes and logs. Each NodeTest case gets a fresh node and a runtime, and the helpers run
 * every coroutine to completion with block_on, so each message is fully applied before the next
 * assertion. Messages are built with small factory functions, and their effects are read back from
 * the sessions map, from the status behind the node's async info lock, and from a broadcast
 * subscription drained without waiting. Two record tests check the JSON and text forms of the
 * node's description and statuses.
 */
#include "synchronizer_node/node/node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "synchronizer_node/node/simple_session.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node::node {
namespace {

using networking::DisconnectReason;
using networking::SessionMessage;
using networking::SessionMessageType;
using platform::Uuid;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Builds a Connect for the given session and coder id; the other Connect fields are fixed, and the
// tests check only the coder id.
SessionMessage open_message(const Uuid& session, std::string coder) {
  return {SessionMessageType{SessionMessageType::Connect{"app", std::move(coder), "eu", "1"}},
          session};
}
// Builds a Snapshot whose payload is `bytes` copies of 7; only its length matters, since the node
// adds that length to the session's byte count.
SessionMessage traffic_message(const Uuid& session, std::size_t bytes) {
  return {SessionMessageType{SessionMessageType::Snapshot{std::vector<std::uint8_t>(bytes, 7)}},
          session};
}
// Builds a Disconnect with an Error reason whose text no test checks; only the removal and the
// SessionEnded event are asserted.
SessionMessage close_message(const Uuid& session) {
  return {SessionMessageType{SessionMessageType::Disconnect{
              DisconnectReason{DisconnectReason::Error{"client gone"}}}},
          session};
}

// Takes only the events already queued for this receiver and never waits, so it returns empty when
// nothing was published after subscribe; events sent before the subscription are never seen.
std::vector<SynchronizerEvent> drain_events(platform::BroadcastReceiver<SynchronizerEvent>& events) {
  std::vector<SynchronizerEvent> seen;
  for (auto next = events.try_recv(); next; next = events.try_recv()) seen.push_back(*next);
  return seen;
}

// Shorthands that let event sequences be compared with ElementsAre.
SynchronizerEvent started(const Uuid& id) {
  return {SynchronizerEvent::SessionStarted{id}};
}
SynchronizerEvent ended(const Uuid& id) {
  return {SynchronizerEvent::SessionEnded{id}};
}

class NodeTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return runtime_.block_on(std::move(body));
  }
  // Applies one message as if it came from the named validator and expects success even when the
  // node ignores it, as happens for another validator's session.
  void apply(std::string validator, SessionMessage message) {
    const HandleResult result =
        run(node_->handle_validator_message(std::move(validator), std::move(message)));
    EXPECT_TRUE(result);
  }
  // The info lock is asynchronous, so the read runs as a coroutine on the runtime; the node
  // pointer is passed by value into the coroutine's frame.
  SynchronizerStatus status() {
    return run([](std::shared_ptr<SynchronizerNode> node) -> boost::asio::awaitable<SynchronizerStatus> {
      co_return (co_await node->info.read())->status;
    }(node_));
  }
  // Forces a status, so a test can show that a later message left it unchanged instead of moving
  // it to Active.
  void set_status(SynchronizerStatus status) {
    run([](std::shared_ptr<SynchronizerNode> node, SynchronizerStatus s) -> boost::asio::awaitable<void> {
      (co_await node->info.write())->status = s;
    }(node_, status));
  }
  // Returns a copy of the stored state, or nullopt when the id is absent, so later changes to the
  // node do not alter an earlier snapshot.
  std::optional<SessionState> session(const Uuid& id) { return node_->sessions.get(id); }

  platform::Runtime runtime_{1};
  // None of these tests reaches the gateway, so its URL only needs to be well formed.
  std::shared_ptr<SynchronizerNode> node_ =
      SynchronizerNode::create("sync-node-1", "eu-west", "http://gateway.test");
};

// create only builds state: it writes no log line even at trace level, has no endpoints, starts in
// Registering, and sets up a discovery client with default settings and no registration.
TEST_F(NodeTest, CreateBuildsTheDescriptionAndTheGatewayClient) {
  const auto before = std::chrono::system_clock::now();
  platform::log::CapturedLog log("trace");
  const auto node = SynchronizerNode::create("sync-a", "auto", "http://gw.test:9/");
  const auto after = std::chrono::system_clock::now();
  EXPECT_TRUE(log.lines().empty());

  const SynchronizerInfo info = **node->info.try_read();
  EXPECT_EQ(info.synchronizer_id, "sync-a");
  // The peer id is "sync-" followed by a lowercase version 4 UUID: the version nibble is 4 and the
  // variant nibble is 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      info.peer_id,
      std::regex("sync-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << info.peer_id;
  // 5 characters of prefix plus 36 characters of UUID text give 41.
  EXPECT_EQ(info.peer_id.size(), 41u);
  EXPECT_EQ(info.public_key, node->verifying_key);
  EXPECT_TRUE(info.endpoints.empty());
  EXPECT_EQ(info.region, "auto");
  EXPECT_EQ(info.capabilities, (SynchronizerCapabilities{100, {"v1"}, 1000, 10}));
  // last_heartbeat is stamped inside create, so it falls between the two clock reads taken around
  // the call.
  EXPECT_GE(info.last_heartbeat, before);
  EXPECT_LE(info.last_heartbeat, after);
  EXPECT_EQ(info.status, SynchronizerStatus::Registering);

  const networking::DiscoveryClient& client = **node->discovery_client.try_read();
  EXPECT_EQ(client.peer_id(), info.peer_id);
  EXPECT_EQ(client.config().gateway_url, "http://gw.test:9/");
  // The region filter holds only the node's own region, even the literal "auto".
  EXPECT_EQ(client.config().region_filter, std::vector<std::string>{"auto"});
  EXPECT_EQ(client.config().max_validators, 20u);
  EXPECT_EQ(client.config().heartbeat_interval, std::chrono::seconds(120));
  EXPECT_EQ(client.config().refresh_interval, std::chrono::seconds(600));
  EXPECT_EQ(client.registration(), std::nullopt);

  EXPECT_EQ(node->events.receiver_count(), 0u);
  // Sending with no subscribers does not fail; it reports 0 receivers.
  EXPECT_EQ(node->events.send(SynchronizerEvent{SynchronizerEvent::Registered{}}), 0u);
  EXPECT_EQ(node->sessions.size(), 0u);
  EXPECT_EQ(node->validator_links.size(), 0u);
  EXPECT_EQ(node->pending_connections.size(), 0u);
  ASSERT_TRUE(node->session_manager);
  EXPECT_TRUE(node->get_connected_validators().empty());
}

// Two nodes built with identical arguments still differ in peer id and key, so both are generated
// by each create call and not derived from the arguments.
TEST_F(NodeTest, EveryNodeHasItsOwnIdentity) {
  const auto other = SynchronizerNode::create("sync-node-1", "eu-west", "http://gateway.test");
  EXPECT_NE((*other->info.try_read())->peer_id, (*node_->info.try_read())->peer_id);
  EXPECT_NE(other->verifying_key, node_->verifying_key);
}

TEST(NodeRecords, JsonForms) {
  // Keys come out in alphabetical order, which fixes the exact text compared here and in the
  // registration document.
  EXPECT_EQ(platform::write_json(to_json(SynchronizerCapabilities{})),
            R"({"bandwidth_mbps":1000,"max_sessions":100,"storage_gb":10,"supported_protocols":["v1"]})");

  SynchronizerInfo info;
  info.synchronizer_id = "s";
  info.peer_id = "sync-x";
  // A key of 32 bytes of 255 is written as a JSON array of 32 numbers, not as a string.
  info.public_key.fill(255);
  info.endpoints = {"ws://1.2.3.4:7081"};
  info.region = "eu";
  info.last_heartbeat = platform::to_time_point(platform::UtcTime{1776417150, 125000000});
  info.status = SynchronizerStatus::WaitingForValidator;
  const platform::Json json = to_json(info);
  // The nanosecond part 125000000 appears as the fraction .125, with a Z suffix for UTC.
  EXPECT_EQ(json["last_heartbeat"], "2026-04-17T09:12:30.125Z");
  EXPECT_EQ(json["status"], "WaitingForValidator");
  EXPECT_EQ(json["public_key"].size(), 32u);
  std::string error;
  const auto read = synchronizer_info_from_json(json, error);
  ASSERT_TRUE(read) << error;
  // Reading back what to_json wrote must yield an equal record, timestamp fraction included.
  EXPECT_EQ(*read, info);

  // A string where the status, key array or capabilities object is expected must fail the read;
  // "Sleeping" is not a status name either.
  for (const char* key : {"status", "public_key", "capabilities"}) {
    platform::Json broken = json;
    broken[key] = "Sleeping";
    EXPECT_FALSE(synchronizer_info_from_json(broken, error)) << key;
  }
  platform::Json big = to_json(SynchronizerCapabilities{});
  // 4294967296 is 2^32, one past the largest 32-bit value, so a storage_gb that does not fit in 32
  // bits is rejected, not truncated.
  big["storage_gb"] = 4294967296u;
  EXPECT_FALSE(synchronizer_capabilities_from_json(big, error));
}

TEST(NodeRecords, StatusTexts) {
  const std::pair<SynchronizerStatus, std::string_view> names[] = {
      {SynchronizerStatus::Registering, "Registering"},
      {SynchronizerStatus::WaitingForValidator, "WaitingForValidator"},
      {SynchronizerStatus::Connected, "Connected"},
      {SynchronizerStatus::Active, "Active"},
      {SynchronizerStatus::Disconnected, "Disconnected"},
  };
  for (const auto& [status, name] : names) {
    EXPECT_EQ(to_string(status), name);
    EXPECT_EQ(synchronizer_status_from_string(name), status);
  }
  // Parsing is case-sensitive: "active" is rejected even though "Active" parses.
  EXPECT_EQ(synchronizer_status_from_string("active"), std::nullopt);

  const std::pair<ConnectionStatus, std::string_view> links[] = {
      {{ConnectionStatus::Pending{}}, "Pending"},
      {{ConnectionStatus::Connecting{}}, "Connecting"},
      {{ConnectionStatus::Connected{}}, "Connected"},
      {{ConnectionStatus::Failed{"refused"}}, R"(Failed("refused"))"},
      {{ConnectionStatus::Failed{"say \"no\"\n"}}, R"(Failed("say \"no\"\n"))"},
  };
  // A Failed reason is printed quoted, with its quotes and newline escaped as \" and \n.
  for (const auto& [status, text] : links) EXPECT_EQ(to_string(status), text);
}

TEST_F(NodeTest, ConnectedValidatorsAreTheLinksWithStatusConnected) {
  const std::pair<std::string, ConnectionStatus> links[] = {
      {"https://v1.test", {ConnectionStatus::Connected{}}},
      {"12D3KooWB", {ConnectionStatus::Connected{}}},
      {"12D3KooWC", {ConnectionStatus::Pending{}}},
      {"12D3KooWD", {ConnectionStatus::Failed{"x"}}},
  };
  for (const auto& [id, status] : links) {
    // Each link's id doubles as its endpoint; only the status decides whether the link is listed.
    node_->validator_links.insert_or_assign(id, ValidatorConnection{id, id, status, {}, {}});
  }
  EXPECT_THAT(node_->get_connected_validators(),
              UnorderedElementsAre("https://v1.test", "12D3KooWB"));
}

// Opening from the Registering status moves the node to Active, records who asked, and publishes
// exactly one SessionStarted.
TEST_F(NodeTest, OpeningASessionRecordsItAnnouncesItAndMakesTheNodeActive) {
  auto events = node_->events.subscribe();
  const Uuid id = Uuid::random_v4();
  // The capture is filtered to this module at info level, so only the session request line
  // appears.
  platform::log::CapturedLog log("synchronizer_node::node=info");
  const auto before = std::chrono::system_clock::now();
  apply("validator-a", open_message(id, "coder-7"));

  const auto state = session(id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->validator_id, "validator-a");
  EXPECT_EQ(state->coder_id, "coder-7");
  EXPECT_EQ(state->session_id, id);
  EXPECT_EQ(state->bytes_transferred, 0u);
  EXPECT_GE(state->started_at, before);
  EXPECT_GE(state->last_activity, state->started_at);
  EXPECT_THAT(drain_events(events), ElementsAre(started(id)));
  EXPECT_EQ(status(), SynchronizerStatus::Active);
  EXPECT_THAT(log.messages(),
              ElementsAre("Session request from coder coder-7 via validator validator-a"));
}

// Traffic adds to the counter of a known session; a message for an unknown session neither creates
// nor announces one.
TEST_F(NodeTest, TrafficCountsBytesOnlyForKnownSessions) {
  const Uuid id = Uuid::random_v4();
  apply("validator-a", open_message(id, "c"));
  // Subscribing after the open keeps its SessionStarted out of the drained events.
  auto events = node_->events.subscribe();
  const auto opened = *session(id);

  apply("validator-a", traffic_message(id, 100));
  apply("validator-a", traffic_message(id, 23));
  auto state = *session(id);
  // 100 plus 23 bytes give 123.
  EXPECT_EQ(state.bytes_transferred, 123u);
  EXPECT_GE(state.last_activity, opened.last_activity);
  EXPECT_EQ(state.started_at, opened.started_at);

  const auto before_empty = state.last_activity;
  // An empty snapshot leaves the count at 123; last_activity may only move forward.
  apply("validator-a", traffic_message(id, 0));
  state = *session(id);
  EXPECT_EQ(state.bytes_transferred, 123u);
  EXPECT_GE(state.last_activity, before_empty);

  const Uuid unknown = Uuid::random_v4();
  apply("validator-a", traffic_message(unknown, 5));
  EXPECT_FALSE(session(unknown));
  EXPECT_EQ(node_->sessions.size(), 1u);
  EXPECT_TRUE(drain_events(events).empty());
}

// A second Connect from the owning validator resets the session, so the byte count goes back to 0,
// the id keeps one entry, and a new SessionStarted is published.
TEST_F(NodeTest, ReopeningBySameValidatorReplacesTheSession) {
  const Uuid id = Uuid::random_v4();
  apply("validator-a", open_message(id, "first"));
  apply("validator-a", traffic_message(id, 50));
  const auto before = *session(id);
  auto events = node_->events.subscribe();

  apply("validator-a", open_message(id, "second"));
  const auto after = *session(id);
  EXPECT_EQ(after.coder_id, "second");
  EXPECT_EQ(after.bytes_transferred, 0u);
  EXPECT_GE(after.started_at, before.started_at);
  EXPECT_GE(after.last_activity, before.last_activity);
  EXPECT_EQ(node_->sessions.size(), 1u);
  EXPECT_THAT(drain_events(events), ElementsAre(started(id)));
}

// Once a validator has announced a session, open, traffic and close from any other validator are
// each dropped with a warning.
TEST_F(NodeTest, MessagesAboutAnotherValidatorsSessionAreIgnored) {
  const Uuid id = Uuid::random_v4();
  apply("https://user:pw@validator-a.test", open_message(id, "coder"));
  apply("https://user:pw@validator-a.test", traffic_message(id, 10));
  const auto owned = *session(id);
  // Without this, a wrongly accepted open would be hidden, because the status would already be
  // Active.
  set_status(SynchronizerStatus::Connected);
  auto events = node_->events.subscribe();
  platform::log::CapturedLog log("synchronizer_node::node=info");

  apply("validator-b", open_message(id, "intruder"));
  apply("validator-b", traffic_message(id, 1000));
  apply("validator-b", close_message(id));

  const auto state = session(id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->validator_id, "https://user:pw@validator-a.test");
  EXPECT_EQ(state->coder_id, "coder");
  EXPECT_EQ(state->bytes_transferred, 10u);
  EXPECT_EQ(state->started_at, owned.started_at);
  EXPECT_EQ(state->last_activity, owned.last_activity);
  EXPECT_TRUE(drain_events(events).empty());
  EXPECT_EQ(status(), SynchronizerStatus::Connected);
  // The userinfo part of the owning validator's URL is masked as *** in the warning, and the same
  // line is logged once for each of the three messages.
  const std::string warning = "Ignoring message from validator validator-b about session " +
                              id.to_string() + ", which validator https://***@validator-a.test announced";
  EXPECT_THAT(log.messages(), ElementsAre(warning, warning, warning));
}

// A close publishes SessionEnded even for an id the node never stored, and removing the last
// session does not move the status away from Active.
TEST_F(NodeTest, ClosingRemovesTheSessionAndAlwaysAnnouncesTheEnd) {
  const Uuid id = Uuid::random_v4();
  const Uuid other = Uuid::random_v4();
  apply("validator-a", open_message(id, "c"));
  apply("validator-a", open_message(other, "d"));
  auto events = node_->events.subscribe();

  const Uuid unknown = Uuid::random_v4();
  apply("validator-a", close_message(unknown));
  EXPECT_EQ(node_->sessions.size(), 2u);
  apply("validator-a", close_message(id));
  apply("validator-a", close_message(other));
  EXPECT_EQ(node_->sessions.size(), 0u);
  EXPECT_THAT(drain_events(events), ElementsAre(ended(unknown), ended(id), ended(other)));
  EXPECT_EQ(status(), SynchronizerStatus::Active);
}

// QoSTest and Tick touch neither known nor unknown sessions: no entry, no event, no activity stamp
// and no status change.
TEST_F(NodeTest, ProbesAndTicksChangeNothing) {
  const Uuid id = Uuid::random_v4();
  apply("validator-a", open_message(id, "c"));
  const auto opened = *session(id);
  set_status(SynchronizerStatus::Connected);
  auto events = node_->events.subscribe();
  for (const Uuid& target : {id, Uuid::random_v4()}) {
    apply("validator-a", {SessionMessageType{SessionMessageType::QoSTest{"probe", 64}}, target});
    apply("validator-a", {SessionMessageType{SessionMessageType::Tick{1, 2}}, target});
  }
  EXPECT_EQ(node_->sessions.size(), 1u);
  EXPECT_EQ(session(id)->last_activity, opened.last_activity);
  EXPECT_TRUE(drain_events(events).empty());
  EXPECT_EQ(status(), SynchronizerStatus::Connected);
}

TEST_F(NodeTest, MessageTaskAppliesALinksMessagesInOrderAndEndsWhenTheChannelCloses) {
  // The capacity must hold all six messages, because every try_send is asserted to succeed before
  // the task runs.
  auto [tx, rx] = platform::make_channel<SessionMessage>(kLinkChannelCapacity);
  const Uuid first = Uuid::random_v4();
  const Uuid second = Uuid::random_v4();
  for (SessionMessage message :
       {open_message(first, "c1"), traffic_message(first, 3), open_message(second, "c2"),
        traffic_message(first, 4), close_message(second), traffic_message(second, 9)}) {
    ASSERT_TRUE(tx.try_send(std::move(message)));
  }
  auto events = node_->events.subscribe();
  platform::log::CapturedLog log("synchronizer_node::node=trace");
  {
    // Moving the sender into this scope drops it at the closing brace, closing the channel, so the
    // task ends once it has drained the queue instead of waiting for more.
    [[maybe_unused]] auto closed = std::move(tx);
  }
  // The task applies messages in queue order. first gets 3 + 4 = 7 bytes; second is opened and
  // then closed, so its later 9 bytes are ignored and only first remains.
  run(validator_message_task(node_, std::move(rx), "12D3KooWV"));

  EXPECT_EQ(node_->sessions.size(), 1u);
  EXPECT_EQ(session(first)->bytes_transferred, 7u);
  EXPECT_EQ(session(first)->validator_id, "12D3KooWV");
  EXPECT_THAT(drain_events(events), ElementsAre(started(first), started(second), ended(second)));
  // Even at trace level, only the two session request lines are written.
  EXPECT_THAT(log.messages(),
              ElementsAre("Session request from coder c1 via validator 12D3KooWV",
                          "Session request from coder c2 via validator 12D3KooWV"));
}

}  // namespace
}  // namespace synchronizer_node::node
