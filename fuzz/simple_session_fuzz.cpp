// Native sessions: any sequence of joins, patches, state reads and subscriptions.
//
// The manager is compared with a plain model (session id -> path -> value): every join and
// every state read return the model's state; every patch of a joined session reaches each
// receiver subscribed before it, in order, carrying the session's whole state after the patch
// and the text of that state; a patch of a session never joined changes nothing and sends
// nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/channel_error.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "synchronizer_node/node/simple_session.hpp"

namespace {

using platform::Json;
using synchronizer_node::node::SessionUpdate;
using synchronizer_node::node::SessionUpdateReceiver;
using synchronizer_node::node::SimpleSessionManager;

using Model = std::map<std::string, Json>;  // session id -> its state (an object)

struct Expected {
  std::string session_id;
  Json state;
};

// A receiver and the updates it must yet receive.
struct Subscriber {
  SessionUpdateReceiver receiver;
  std::deque<Expected> pending;
};

// Session ids and paths come out of parsed JSON, so they are valid UTF-8. Mostly a few known
// texts, so that sessions and paths meet again; sometimes any text.
std::string pick_text(FuzzedDataProvider& input, const char* const* pool, std::size_t pool_size) {
  const std::size_t known = input.ConsumeIntegralInRange<std::size_t>(0, pool_size);
  if (known < pool_size) return pool[known];
  std::string text = input.ConsumeRandomLengthString(16);
  return platform::is_valid_utf8(text) ? text : pool[0];
}

// A value as a parsed patch holds it: JSON, or else the text when it is valid UTF-8.
Json pick_value(FuzzedDataProvider& input) {
  const std::string text = input.ConsumeRandomLengthString(64);
  if (auto value = platform::parse_json(text)) return std::move(*value);
  return platform::is_valid_utf8(text) ? Json(text) : Json();
}

void drain(Subscriber& subscriber) {
  for (;;) {
    auto next = subscriber.receiver.try_recv();
    if (!next) {
      FUZZ_CHECK(next.error() == platform::ChannelErrc::empty, next.error().message());
      FUZZ_CHECK(subscriber.pending.empty(), "an update did not arrive");
      return;
    }
    FUZZ_CHECK(!subscriber.pending.empty(), "an update nobody made arrived");
    const SessionUpdate& update = **next;
    const Expected expected = std::move(subscriber.pending.front());
    subscriber.pending.pop_front();
    FUZZ_CHECK(update.session_id == expected.session_id, update.session_id);
    FUZZ_CHECK(*update.text == synchronizer_node::node::state_update_text(expected.session_id,
                                                                          expected.state),
               *update.text);
    const auto parsed = platform::parse_json(*update.text);
    FUZZ_CHECK(parsed && *parsed == Json({{"sessionId", expected.session_id},
                                          {"state", expected.state},
                                          {"type", "state_update"}}),
               *update.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kSessions[] = {"room", "lobby", "", "r\xc3\xa9"};
  static const char* const kPaths[] = {"a", "a.b", "a/b", "", "z"};

  FuzzedDataProvider input(data, size);
  SimpleSessionManager manager;
  Model model;
  std::vector<std::unique_ptr<Subscriber>> subscribers;

  // Fewer steps than the broadcast holds, so no receiver can lag.
  for (std::size_t step = 0; step < SimpleSessionManager::kUpdateCapacity / 2 &&
                             input.remaining_bytes() > 0;
       ++step) {
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        const std::string id = pick_text(input, kSessions, std::size(kSessions));
        const Json state = manager.join_session(id);
        const Json& expected = model.try_emplace(id, Json::object()).first->second;
        FUZZ_CHECK(state == expected, id);
        break;
      }
      case 1: {
        const std::string id = pick_text(input, kSessions, std::size(kSessions));
        const std::string path = pick_text(input, kPaths, std::size(kPaths));
        Json value = pick_value(input);
        const auto session = model.find(id);
        if (session != model.end()) {
          session->second[path] = value;
          for (auto& subscriber : subscribers) {
            subscriber->pending.push_back({id, session->second});
          }
        }
        manager.publish(id, path, std::move(value));
        break;
      }
      case 2: {
        const std::string id = pick_text(input, kSessions, std::size(kSessions));
        const auto session = model.find(id);
        FUZZ_CHECK(manager.get_state(id) == (session == model.end() ? Json::object()
                                                                     : session->second),
                   id);
        break;
      }
      case 3:
        if (subscribers.size() < 3) {
          subscribers.push_back(std::make_unique<Subscriber>(Subscriber{manager.subscribe(), {}}));
        }
        break;
      case 4:
        if (!subscribers.empty()) {
          subscribers.erase(subscribers.begin() +
                            input.ConsumeIntegralInRange<std::size_t>(0, subscribers.size() - 1));
        }
        break;
      case 5:
        for (auto& subscriber : subscribers) drain(*subscriber);
        break;
    }
  }
  for (auto& subscriber : subscribers) drain(*subscriber);
  for (const auto& [id, state] : model) FUZZ_CHECK(manager.get_state(id) == state, id);
  return 0;
}
