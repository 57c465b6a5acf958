/*
 * Tests GossipProtocol's bounded message queue and the reading of GossipMessage from JSON. A
 * coroutine on the runtime checks that the orphan receiver ends at once, and that with capacity
 * one a second send stays suspended until the first message is received. A capacity of zero
 * throws. A table of JSON texts checks the accepted object and array forms, and the exact error
 * text for each rejected shape.
 */
#include "networking/gossip.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime.hpp"

namespace networking {
namespace {

using platform::Json;

// Sender and payload are fixed, so two of these messages differ only by sequence.
GossipMessage heart_beat(std::uint64_t sequence) {
  return GossipMessage{"12D3KooWPeer", sequence, {GossipMessageType::HeartBeat{1700000000, 3}}};
}

TEST(GossipProtocol, CapacityOneQueueAndTheOrphanReceiver) {
  platform::Runtime runtime{1};
  runtime.block_on([]() -> boost::asio::awaitable<void> {
    GossipProtocol gossip(1);
    const auto executor = co_await boost::asio::this_coro::executor;

    // The first queue has no sender left: its receiver is at its end at once.
    const auto orphan = co_await gossip.orphan_receiver.recv();
    EXPECT_EQ(orphan, std::nullopt);

    const bool first_sent = co_await gossip.message_sender.send(heart_beat(1));
    EXPECT_TRUE(first_sent);

    // A second send waits for room: it has not completed after the executor has run every
    // other ready handler, and completes once the first message is received.
    const auto second_done = std::make_shared<bool>(false);
    // The detached coroutine takes its own copy of the sender and the flag through shared_ptr, so
    // both outlive this statement while it is suspended.
    boost::asio::co_spawn(
        executor,
        [](platform::ChannelSender<GossipMessage> sender,
           std::shared_ptr<bool> done) -> boost::asio::awaitable<void> {
          const bool sent = co_await sender.send(heart_beat(2));
          EXPECT_TRUE(sent);
          *done = true;
        }(gossip.message_sender, second_done),
        boost::asio::detached);
    // Yielding ten times lets every other ready handler run, the spawned sender included, before
    // checking that its send is still blocked.
    for (int i = 0; i < 10; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    EXPECT_FALSE(*second_done);

    const auto first = co_await gossip.message_receiver.recv();
    EXPECT_EQ(first, heart_beat(1));
    const auto second = co_await gossip.message_receiver.recv();
    EXPECT_EQ(second, heart_beat(2));
    // The wait is bounded at ten yields, so a send that never completes fails the check below
    // instead of hanging the test.
    for (int i = 0; i < 10 && !*second_done; ++i) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    EXPECT_TRUE(*second_done);
  }());
}

TEST(GossipProtocol, CapacityZeroIsRefused) {
  // A queue of capacity zero could never hold a message, so the constructor refuses it.
  EXPECT_THROW(GossipProtocol(0), std::invalid_argument);
}

TEST(GossipMessage, ReadFromJson) {
  struct Case {
    std::string_view json;
    std::optional<GossipMessage> expected;
    std::string_view error;
  };
  // Both the object form and the array form below must decode to this one value.
  const GossipMessage state_sync{"peer-a", 7, {GossipMessageType::StateSync{42, "ab01"}}};
  // An enum must be an object with exactly one key naming its variant. A bare string and an object
  // with two keys get the same error. Each message names the struct or variant and the offending
  // key.
  const Case cases[] = {
      {R"({"sender": "peer-a", "sequence": 7, "extra": 1,
           "message_type": {"StateSync": {"height": 42, "state_hash": "ab01"}}})",
       state_sync, ""},
      {R"(["peer-a", 7, {"StateSync": [42, "ab01"]}])", state_sync, ""},
      {R"({"sender": "12D3KooWPeer", "sequence": 1,
           "message_type": {"HeartBeat": {"timestamp": 1700000000, "peer_count": 3}}})",
       heart_beat(1), ""},
      {R"({"sender": "peer-a", "message_type": {"HeartBeat": {}}})", std::nullopt,
       "struct GossipMessage: missing key \"sequence\""},
      {R"({"sender": 5, "sequence": 1, "message_type": {}})", std::nullopt,
       "struct GossipMessage: \"sender\" must be a string"},
      {R"({"sender": "a", "sequence": 1, "message_type": {"Ping": {}}})", std::nullopt,
       "enum GossipMessageType: unknown variant \"Ping\", expected \"StateSync\" or \"HeartBeat\""},
      {R"({"sender": "a", "sequence": 1, "message_type": "HeartBeat"})", std::nullopt,
       "enum GossipMessageType: expected an object with one key, \"StateSync\" or \"HeartBeat\""},
      {R"({"sender": "a", "sequence": 1,
           "message_type": {"HeartBeat": {"timestamp": 1}, "StateSync": {}}})", std::nullopt,
       "enum GossipMessageType: expected an object with one key, \"StateSync\" or \"HeartBeat\""},
      {R"({"sender": "a", "sequence": 1, "message_type": {"HeartBeat": {"timestamp": 1}}})",
       std::nullopt, "struct variant GossipMessageType::HeartBeat: missing key \"peer_count\""},
      {R"({"sender": "a", "sequence": 1,
           "message_type": {"StateSync": {"height": -1, "state_hash": ""}}})", std::nullopt,
       "struct variant GossipMessageType::StateSync: \"height\" must be an unsigned integer"},
  };
  for (const Case& c : cases) {
    const auto value = platform::parse_json(c.json);
    ASSERT_TRUE(value) << c.json;
    // The error string is fresh in each case, so a successful read must leave it empty to match
    // the expected "".
    std::string error;
    EXPECT_EQ(gossip_message_from_json(*value, error), c.expected) << c.json;
    EXPECT_EQ(error, c.error) << c.json;
  }
}

}  // namespace
}  // namespace networking
