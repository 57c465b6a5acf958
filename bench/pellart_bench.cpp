// The Pellart hot paths: fan-out of one SEND, the SYNC of a full log, one tick of many islands.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "synchronizer_node/relay/outgoing_queue.hpp"
#include "synchronizer_node/pellart_compat/handler.hpp"
#include "synchronizer_node/pellart_compat/island.hpp"
#include "synchronizer_node/pellart_compat/join.hpp"
#include "synchronizer_node/pellart_compat/tick.hpp"

namespace {

namespace asio = boost::asio;
namespace relay = synchronizer_node::relay;
using namespace synchronizer_node::pellart_compat;

// The clients of one island with the consumer ends of their queues.
struct Clients {
  // Each client gets its own queue. The sending end lives on the heap, so its address stays the
  // same when `senders` reallocates, and `*senders[i]` refers to the same object for the whole
  // run.
  explicit Clients(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto [tx, rx] = relay::make_outgoing_queue();
      senders.push_back(std::make_unique<OutgoingTx>(std::move(tx)));
      receivers.push_back(std::move(rx));
    }
  }
  void join(PellartIsland& island, unsigned first_ip = 0x0a000000) const {
    for (std::size_t i = 0; i < senders.size(); ++i) {
      const Endpoint addr(asio::ip::address_v4(first_ip + static_cast<unsigned>(i)), 40000);
      island.put_client(PellartClient{addr, R"({"name":"user"})", *senders[i], true});
    }
  }
  // Empties every consumer queue into the one shared scratch vector. The benchmarks call it only
  // while timing is paused.
  void drain() {
    for (auto& rx : receivers) rx.try_pop_all(scratch);
  }

  std::vector<std::unique_ptr<OutgoingTx>> senders;
  std::vector<relay::OutgoingReceiver> receivers;
  std::vector<relay::OutgoingText> scratch;
};

// A typical SEND: the client's message array with a small payload from index 2 on.
const nlohmann::json& send_message() {
  // Parsed only on the first call and kept as a function-local static, so the timed loops never
  // pay for parsing.
  static const nlohmann::json message = nlohmann::json::parse(
      R"({"action":"SEND","args":[0,0,"cursor",{"x":0.4375,"y":12.5,"pressed":true,"id":"u-17"}]})");
  return message;
}

// Appends kMaxLoggedMessages entries of one prepared SEND text, each stamped with time i and the
// island's next sequence number.
void fill_log(PellartIsland& island) {
  const PreparedSend send = prepare_send(send_message()["args"]);
  for (std::size_t i = 0; i < kMaxLoggedMessages; ++i) {
    island.messages.append(stamped_entry(static_cast<double>(i), island.next_seq(), send.text),
                           island.seq);
  }
}

// Times one SEND handled through the registry for an island with fan_out joined clients and a
// filled log.
void BM_SendFanOut(benchmark::State& state) {
  const auto fan_out = static_cast<std::size_t>(state.range(0));
  asio::io_context ctx;
  auto registry = std::make_shared<PellartIslandRegistry>();
  const std::string key = "bench-island";
  Clients clients(fan_out);
  {
    // The access from try_write lives only in this block, which ends before the timed loop starts.
    auto island = registry->get_or_create(key, "", nlohmann::json::object())->try_write();
    clients.join(**island);
    fill_log(**island);
  }
  const RelayContext relay{registry, "", "sync-bench"};
  // The sender has the first client's address, 0x0a000000, and queue, the same ones that
  // clients.join gave client 0.
  const PellartConnection sender{Endpoint(asio::ip::address_v4(0x0a000000), 40000), key,
                                 *clients.senders[0]};

  // The loop runs inside a coroutine because handle_pellart_message is awaited. ctx.run() returns
  // once the state loop ends.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::size_t sent = 0;
        for (auto _ : state) {
          auto replies = co_await handle_pellart_message(relay, sender, send_message());
          benchmark::DoNotOptimize(replies);
          // Every 256 SENDs the queues are drained with the timer stopped.
          if (++sent % 256 == 0) {
            state.PauseTiming();
            clients.drain();
            state.ResumeTiming();
          }
        }
      },
      asio::detached);
  ctx.run();
  // kIsRate with kInvert reports seconds per delivery. For example, 1000 iterations with fan_out
  // 100 divide the elapsed time by 100000.
  const auto deliveries = static_cast<double>(state.iterations() * fan_out);
  state.SetItemsProcessed(state.iterations());
  state.counters["per_delivery"] =
      benchmark::Counter(deliveries, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendFanOut)->Arg(1)->Arg(100)->Arg(1000);

// Each iteration joins the same address and joiner queue into a log filled by fill_log, at time 5
// s, and counts the size of the SYNC it returns.
void BM_SyncOfAFullLog(benchmark::State& state) {
  PellartIsland island("bench-island", "", nlohmann::json::object(), TimePoint{});
  fill_log(island);
  Clients joiner(1);
  const Endpoint addr(asio::ip::address_v4(0x0a000001), 40000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    JoinOutcome outcome = join_island(island, addr, R"({"name":"user"})", *joiner.senders[0],
                                      "sync-bench", TimePoint(std::chrono::seconds(5)));
    bytes += outcome.sync.size();
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // Average SYNC size per iteration, using integer division.
  state.counters["sync_bytes"] = static_cast<double>(bytes / state.iterations());
}
BENCHMARK(BM_SyncOfAFullLog);

// Each island's clients start at 0x0a000000 + i * per_island, so no two islands share an address.
// For example, with per_island 10, island 3 starts at 0x0a00001e.
void BM_TickOf1000Islands(benchmark::State& state) {
  constexpr std::size_t kIslands = 1000;
  const auto per_island = static_cast<std::size_t>(state.range(0));
  asio::io_context ctx;
  std::vector<IslandHandle> islands;
  std::vector<std::uint64_t> generations;
  std::vector<Clients> clients;
  clients.reserve(kIslands);
  for (std::size_t i = 0; i < kIslands; ++i) {
    islands.push_back(std::make_shared<GuardedIsland>("island-" + std::to_string(i), "",
                                                      nlohmann::json::object(), TimePoint{}));
    auto island = islands.back()->try_write();
    clients.emplace_back(per_island);
    clients.back().join(**island, 0x0a000000 + static_cast<unsigned>(i * per_island));
    // The generation returned here is kept per island and passed back to each tick_island call.
    generations.push_back((*island)->install_tick_signal(TickStop{}));
  }

  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::size_t rounds = 0;
        for (auto _ : state) {
          // One clock reading serves all 1000 islands of a round.
          const TimePoint now = std::chrono::steady_clock::now();
          for (std::size_t i = 0; i < kIslands; ++i) {
            auto island = co_await islands[i]->write();
            benchmark::DoNotOptimize(tick_island(*island, generations[i], now));
          }
          // Every 16 rounds all queues are drained with the timer stopped.
          if (++rounds % 16 == 0) {
            state.PauseTiming();
            for (Clients& c : clients) c.drain();
            state.ResumeTiming();
          }
        }
      },
      asio::detached);
  ctx.run();
  state.SetItemsProcessed(state.iterations() * kIslands);
  // Inverted rate: time per island tick over all rounds.
  state.counters["per_island"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kIslands),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TickOf1000Islands)->Arg(1)->Arg(10);

}  // namespace
