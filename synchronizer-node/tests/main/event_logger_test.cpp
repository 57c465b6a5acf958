#include "synchronizer_node/main/event_logger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node {
namespace {

using namespace std::chrono_literals;
using Event = node::SynchronizerEvent;

const platform::Uuid kSession{{0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f, 0xa1, 0x65, 0x70,
                               0x86, 0x77, 0x28, 0x95, 0x0e}};

// Runs the task over what `events` holds. `close` drops the sender first, so a task that
// keeps reading ends by the broadcast closing. Returns whether the task ended.
class EventLoggerTest : public ::testing::Test {
 protected:
  bool run_task(bool close) {
    auto done = boost::asio::co_spawn(io, event_logger_task(std::move(*receiver)),
                                      boost::asio::use_future);
    receiver.reset();
    if (close) sender.reset();
    io.run_for(2s);  // the task has nothing to wait for; this only bounds a task that hangs
    return done.wait_for(0s) == std::future_status::ready;
  }

  // Only what the node program's own target lets through, as the default filter does.
  platform::log::CapturedLog log{"synchronizer_node=info"};
  boost::asio::io_context io;
  std::optional<platform::BroadcastSender<Event>> sender{std::in_place, node::kEventCapacity};
  std::optional<platform::BroadcastReceiver<Event>> receiver{sender->subscribe()};
};

TEST_F(EventLoggerTest, OneLinePerEventInOrderAndNoneForRegistered) {
  for (Event event : {Event{Event::Registered{}},
                      Event{Event::ValidatorAssigned{"val-a", "http://v.example:8080"}},
                      Event{Event::ValidatorAssigned{"val-b", "https://user:pw@v.example/x"}},
                      Event{Event::Registered{}},
                      Event{Event::ValidatorConnected{"val-a"}},
                      Event{Event::ValidatorConnectionFailed{"val-a", "timeout"}},
                      Event{Event::SessionStarted{kSession}},
                      Event{Event::SessionEnded{kSession}}}) {
    sender->send(event);
  }
  ASSERT_TRUE(run_task(/*close=*/true));
  const std::vector<std::string> expected = {
      "INFO Validator assigned: val-a at http://v.example:8080",
      "INFO Validator assigned: val-b at https://***@v.example/x",
      "INFO Connected to validator: val-a",
      "ERROR Failed to connect to validator val-a: timeout",
      "INFO Session started: 0f8fad5b-d9cb-469f-a165-70867728950e",
      "INFO Session ended: 0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  std::vector<std::string> lines = log.untimed_lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // " INFO ThreadId(01) 12: text" -> "INFO text"
    std::string level = lines[i].substr(0, lines[i].find(" ThreadId"));
    level.erase(0, level.find_first_not_of(' '));
    EXPECT_EQ(level + " " + lines[i].substr(lines[i].find(": ") + 2), expected[i]);
  }
}

TEST_F(EventLoggerTest, AsManyUnreadEventsAsTheCapacityAreAllLogged) {
  for (std::size_t i = 0; i < node::kEventCapacity; ++i) {
    sender->send(Event{Event::ValidatorConnected{"val-" + std::to_string(i)}});
  }
  ASSERT_TRUE(run_task(/*close=*/true));
  std::vector<std::string> messages = log.messages();
  ASSERT_EQ(messages.size(), node::kEventCapacity);
  EXPECT_EQ(messages.front(), "Connected to validator: val-0");
  EXPECT_EQ(messages.back(), "Connected to validator: val-999");
}

TEST_F(EventLoggerTest, FallingBehindEndsTheTaskSilently) {
  for (std::size_t i = 0; i <= node::kEventCapacity; ++i) {
    sender->send(Event{Event::ValidatorConnected{"val"}});
  }
  // The sender stays: only the lag can end the task.
  ASSERT_TRUE(run_task(/*close=*/false));
  EXPECT_TRUE(log.messages().empty());
  // Its receiver is gone with it, so later events reach nobody.
  EXPECT_EQ(sender->send(Event{Event::ValidatorConnected{"later"}}), 0u);
}

}  // namespace
}  // namespace synchronizer_node
