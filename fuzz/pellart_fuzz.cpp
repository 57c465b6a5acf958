// The Pellart message handler on a live island registry: any sequence of messages from a few
// connections on a few islands, with departures, dead connections and time passing.
//
// Everything runs on one io_context on this thread, with island time from a hand-driven clock
// and no validator, so nothing leaves the process. After every step, on every island: the log
// holds at most kMaxLoggedMessages entries, their sequence numbers follow each other in order
// and none comes after the island's own; no two clients share an address, and no client record
// belongs to a connection that has departed. Every text a client is sent (replies and queued
// texts) is JSON, and the stamped RECVs each connection receives come in sequence order.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fuzz_check.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "synchronizer_node/relay/outgoing_queue.hpp"
#include "platform/socket_address.hpp"
#include "synchronizer_node/pellart_compat/departure.hpp"
#include "synchronizer_node/pellart_compat/handler.hpp"
#include "synchronizer_node/pellart_compat/island.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace relay = synchronizer_node::relay;
using namespace synchronizer_node::pellart_compat;
using platform::Json;

const std::string kIslands[] = {"room", "lobby", "r\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9-long-key"};
const char* const kActions[] = {"SEND", "JOIN", "PING", "PULSE", "TICKS", "SNAP",
                                "SAVE", "TUTTI", "LOG", "NOPE"};
constexpr std::size_t kMaxConnections = 8;

Endpoint address(std::size_t slot) {
  static const Endpoint kAddresses[] = {
      {asio::ip::make_address("10.0.0.1"), 5000},
      {asio::ip::make_address("10.0.0.1"), 5001},
      {asio::ip::make_address("10.0.0.2"), 5000},
      {asio::ip::make_address("::1"), 5000},
  };
  return kAddresses[slot % std::size(kAddresses)];
}

// One client connection of one island: it ends when it departs or its queue is closed.
struct Connection {
  Connection(Endpoint addr_, const std::string& island_)
      : addr(addr_), island(island_), queue(relay::make_outgoing_queue()) {}

  Endpoint addr;
  const std::string& island;
  std::pair<relay::OutgoingSender, relay::OutgoingReceiver> queue;
  bool departed = false;
  std::optional<std::uint32_t> last_seq;  // of the last stamped RECV received
};

// The seq of a stamped RECV's args: [time, seq, ...].
std::optional<std::uint32_t> recv_seq(const Json& text) {
  const auto action = text.find("action");
  if (action == text.end() || *action != "RECV") return std::nullopt;
  const Json& args = text.at("args");
  FUZZ_CHECK(args.is_array(), text.dump());
  if (args.size() < 2) return std::nullopt;
  FUZZ_CHECK(args[0].is_number_float() && args[1].is_number_unsigned(), text.dump());
  return args[1].get<std::uint32_t>();
}

void check_seq_order(std::optional<std::uint32_t>& last, std::uint32_t seq, const std::string& text) {
  FUZZ_CHECK(!last || seq_after(seq, *last), text);
  last = seq;
}

Json read_text(const std::string& text) {
  auto parsed = platform::parse_json(text);
  FUZZ_CHECK(parsed && parsed->is_object(), text);
  return std::move(*parsed);
}

class World {
 public:
  World()
      : registry_(std::make_shared<PellartIslandRegistry>(
            [now = now_] { return TimePoint(std::chrono::nanoseconds(now->load())); },
            ctx_.get_executor())) {}

  ~World() {
    for (const std::string& key : kIslands) {
      if (IslandHandle handle = registry_->get(key)) run(stop_ticks(handle));
    }
    ctx_.restart();
    ctx_.poll();
  }

  void step(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
      case 1:
        connect(input);
        break;
      case 2:
      case 3:
      case 4:
        if (Connection* c = pick(input)) message(*c, structured_message(input));
        break;
      case 5:
        if (Connection* c = pick(input)) {
          if (auto raw = platform::parse_json(input.ConsumeRandomLengthString(256))) {
            message(*c, *raw);
          }
        }
        break;
      case 6:
        if (Connection* c = pick(input)) depart(*c);
        break;
      case 7:
        // The connection's task has ended, its departure is still to come.
        if (Connection* c = pick(input)) c->queue.second.close();
        break;
      case 8:
        now_->fetch_add(input.ConsumeIntegralInRange<std::int64_t>(0, 5'000'000'000));
        ctx_.restart();
        ctx_.poll();
        break;
      case 9:
        if (Connection* c = pick(input)) {
          // Mostly a few SENDs; once per input perhaps enough to push a log past its cap.
          std::size_t count = input.ConsumeIntegralInRange<std::size_t>(1, 64);
          if (!filled_ && input.ConsumeIntegralInRange<int>(0, 7) == 0) {
            filled_ = true;
            count += kMaxLoggedMessages;
          }
          const Json send = {{"action", "SEND"}, {"args", {0, 0, "x"}}};
          for (std::size_t i = 0; i < count; ++i) message(*c, send);
        }
        break;
    }
    drain();
    check_islands(false);
  }

  // The checks of the whole logs, for the end of an input.
  void finish() { check_islands(true); }

 private:
  static asio::awaitable<void> stop_ticks(IslandHandle handle) {
    auto island = co_await handle->write();
    island->stop_ticks();
  }

  // A call that never completes throws, which ends the run as a crash.
  template <class T>
  T run(asio::awaitable<T> call) {
    return ::test_support::run(ctx_, std::move(call));
  }

  void connect(FuzzedDataProvider& input) {
    if (connections_.size() == kMaxConnections) return;
    const Endpoint addr = address(input.ConsumeIntegral<std::uint8_t>());
    const std::string& island = kIslands[input.ConsumeIntegralInRange<std::size_t>(0, 2)];
    connections_.push_back(std::make_unique<Connection>(addr, island));
  }

  // A connection that has not departed yet.
  Connection* pick(FuzzedDataProvider& input) {
    if (connections_.empty()) return nullptr;
    Connection& c =
        *connections_[input.ConsumeIntegralInRange<std::size_t>(0, connections_.size() - 1)];
    return c.departed ? nullptr : &c;
  }

  static Json structured_message(FuzzedDataProvider& input) {
    Json message = Json::object();
    message["action"] = kActions[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kActions) - 1)];
    if (auto args = platform::parse_json(input.ConsumeRandomLengthString(128))) {
      message["args"] = std::move(*args);
    }
    return message;
  }

  void message(Connection& c, const Json& message) {
    const RelayContext relay{registry_, "", synchronizer_id_};
    const PellartConnection from{c.addr, c.island, c.queue.first};
    const std::vector<std::string> replies = run(handle_pellart_message(relay, from, message));
    for (const std::string& reply : replies) {
      const Json parsed = read_text(reply);
      if (parsed.at("action") != "SYNC") continue;
      std::optional<std::uint32_t> last;
      for (const Json& entry : parsed.at("args").at("messages")) {
        FUZZ_CHECK(entry.is_array(), reply);
        if (entry.size() >= 2) check_seq_order(last, entry[1].get<std::uint32_t>(), reply);
      }
    }
  }

  void depart(Connection& c) {
    const RelayContext relay{registry_, "", synchronizer_id_};
    const PellartConnection from{c.addr, c.island, c.queue.first};
    run(remove_client(relay, from));
    c.departed = true;
    c.queue.second.close();
  }

  void drain() {
    std::vector<relay::OutgoingText> texts;
    for (auto& c : connections_) {
      if (!c->queue.second.try_pop_all(texts)) continue;
      for (const auto& text : texts) {
        if (const auto seq = recv_seq(read_text(*text))) check_seq_order(c->last_seq, *seq, *text);
      }
    }
  }

  // Entries join a log only at its back, so after each step only the newest need their order
  // checked; `whole` checks every entry.
  void check_islands(bool whole) {
    for (const std::string& key : kIslands) {
      IslandHandle handle = registry_->get(key);
      if (!handle) continue;
      run(check_island(handle, key, connections_, whole));
    }
  }

  static asio::awaitable<void> check_island(IslandHandle handle, const std::string& key,
                                            const std::vector<std::unique_ptr<Connection>>& connections,
                                            bool whole) {
    constexpr std::size_t kNewest = 64;
    auto island = co_await handle->write();
    const MessageLog& log = island->messages;
    FUZZ_CHECK(log.size() <= kMaxLoggedMessages, key);
    std::optional<std::uint32_t> last;
    for (std::size_t i = whole || log.size() < kNewest ? 0 : log.size() - kNewest; i < log.size(); ++i) {
      if (log[i].seq) check_seq_order(last, *log[i].seq, log[i].text);
    }
    FUZZ_CHECK(!last || !seq_after(*last, island->seq), "a logged seq lies ahead of the island's");

    for (std::size_t i = 0; i < island->clients.size(); ++i) {
      const PellartClient& client = island->clients[i];
      for (std::size_t j = i + 1; j < island->clients.size(); ++j) {
        FUZZ_CHECK(island->clients[j].addr != client.addr, platform::socket_address_text(client.addr));
      }
      const Connection* owner = nullptr;
      for (const auto& c : connections) {
        if (c->queue.first.same_queue(client.outgoing_tx)) owner = c.get();
      }
      FUZZ_CHECK(owner != nullptr, "a client record of no connection");
      FUZZ_CHECK(!owner->departed, "a departed client is still on its island");
      FUZZ_CHECK(owner->addr == client.addr && owner->island == key, platform::socket_address_text(client.addr));
    }
  }

  asio::io_context ctx_;
  std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1'000'000'000});
  std::shared_ptr<PellartIslandRegistry> registry_;
  std::vector<std::unique_ptr<Connection>> connections_;
  const std::string synchronizer_id_ = "sync-fuzz";
  bool filled_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every line is formatted, hostile text included, and kept in memory for this input only.
  const platform::log::CapturedLog log("trace");
  FuzzedDataProvider input(data, size);
  World world;
  for (int steps = 0; steps < 200 && input.remaining_bytes() > 0; ++steps) world.step(input);
  world.finish();
  return 0;
}
