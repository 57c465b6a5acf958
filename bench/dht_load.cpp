// request/response and the DHT among swarms of one process over loopback (dht_bench.sh runs it
// beside js-libp2p's dht_bench.mjs doing the same).
//
//   dht_load rr THREADS SECONDS INFLIGHT
//     Two nodes on one connection, an echo over request/response with 64-byte records. Prints,
//     unless INFLIGHT is 0,
//       rr_rate <round trips per second with INFLIGHT on the way>
//     then, one at a time for SECONDS,
//       rr_one <round trips> <p50 ms> <p99 ms>
//   dht_load dht NODES THREADS SECONDS OPS
//     NODES nodes with identify and the DHT, each dialling 4 random others. OPS puts one after
//     another from random nodes, then OPS gets of those keys from other random nodes (which
//     first drop their own copy, so the answer comes from the network), then lookups of random
//     keys, one running on each node at once, for SECONDS. Prints
//       put <count> <p50 ms> <p99 ms> <failed>
//       get <count> <p50 ms> <p99 ms> <missed>
//       lookups <per second>
//
// DHT_TCP_NODELAY=1 turns Nagle off on every connection through the transport's test hook.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "networking/libp2p/byte_stream.hpp"
#include "networking/libp2p/identify.hpp"
#include "networking/libp2p/kad/kademlia.hpp"
#include "networking/libp2p/request_response.hpp"
#include "networking/libp2p/swarm.hpp"
#include "platform/runtime.hpp"

namespace asio = boost::asio;
using namespace networking::libp2p;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kRecordBytes = 64;

template <class F>
auto on(const Swarm::Strand& strand, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(strand, [&task] { task(); });
  return result.get();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Multiaddr listen_on_loopback(Swarm& swarm, std::promise<Multiaddr>& listening) {
  std::string error;
  auto future = listening.get_future();
  (void)swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0", error));
  return future.get();
}

void stop(Swarm& swarm) { asio::co_spawn(swarm.executor(), swarm.stop(), asio::use_future).get(); }

// --- request/response -------------------------------------------------------------------

using Codec = LengthPrefixedCodec<Bytes, Bytes>;
using Echo = RequestResponse<Codec>;
const std::string kEchoProtocol = "/rr-echo/1.0.0";

struct EchoNode {
  explicit EchoNode(const asio::any_io_executor& executor)
      : echo(kEchoProtocol, Codec(1024, 1024), ProtocolSupport::full, {}, [this](Echo::Event e) { on_event(std::move(e)); }),
        swarm(Swarm::create(executor, Keypair::generate(), {&echo}, {}, [this](const SwarmEvent& e) {
          if (const auto* l = std::get_if<NewListenAddr>(&e)) listening.set_value(l->address.with_peer_id(swarm->local_peer_id()));
          if (std::holds_alternative<ConnectionEstablished>(e)) connected.set_value();
        })) {}

  void on_event(Echo::Event event) {
    if (auto* request = std::get_if<Echo::RequestReceived>(&event)) {
      request->channel.send(std::move(request->request));
    } else if (std::holds_alternative<Echo::ResponseReceived>(event)) {
      answered();
    } else if (const auto* failure = std::get_if<OutboundFailure>(&event)) {
      std::fprintf(stderr, "request failed: %s\n", debug_string(*failure).c_str());
      answered();
    }
  }

  Echo echo;
  std::shared_ptr<Swarm> swarm;
  std::promise<Multiaddr> listening;
  std::promise<void> connected;
  std::function<void()> answered = [] {};
};

int run_rr(unsigned threads, double seconds, std::size_t inflight) {
  platform::Runtime runtime(threads);
  EchoNode a(runtime.executor()), b(runtime.executor());
  a.swarm->start();
  b.swarm->start();
  (void)listen_on_loopback(*a.swarm, a.listening);
  const Multiaddr address = listen_on_loopback(*b.swarm, b.listening);
  (void)a.swarm->dial(address);
  a.connected.get_future().get();
  const PeerId peer = b.swarm->local_peer_id();
  const Bytes request(kRecordBytes, 7);

  // One at a time: each answer sends the next request until `until`.
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t done = 0;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> running{true};
  auto send = [&] {
    sent.fetch_add(1);
    a.echo.send_request(peer, request);
  };
  a.answered = [&] {
    {
      std::lock_guard lock(mutex);
      ++done;
    }
    changed.notify_all();
    if (running.load()) send();
  };
  auto wait_done = [&](std::uint64_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done >= count; });
  };

  // Warm-up.
  running = false;
  for (std::uint64_t i = 1; i <= 200; ++i) {
    send();
    wait_done(i);
  }
  if (inflight > 0) {
    running = true;
    std::uint64_t start_count;
    {
      std::lock_guard lock(mutex);
      start_count = done;
    }
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < inflight; ++i) send();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::uint64_t end_count;
    {
      std::lock_guard lock(mutex);
      end_count = done;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    running = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a resend under way is counted
    wait_done(sent.load());  // the ones still on the way
    std::printf("rr_rate %.0f\n", static_cast<double>(end_count - start_count) / elapsed);
    std::fflush(stdout);
  }
  std::vector<double> times;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t expected;
  {
    std::lock_guard lock(mutex);
    expected = done;
  }
  while (Clock::now() < until) {
    const auto t = Clock::now();
    send();
    wait_done(++expected);
    times.push_back(ms_since(t));
  }
  std::printf("rr_one %zu %.3f %.3f\n", times.size(), percentile(times, 0.5), percentile(times, 0.99));
  stop(*a.swarm);
  stop(*b.swarm);
  return 0;
}

// --- DHT --------------------------------------------------------------------------------

// The results of one node's queries, for the main thread to wait on.
class Results {
 public:
  void put(kad::QueryId id, kad::KademliaEvent event) {
    {
      std::lock_guard lock(mutex_);
      results_.emplace(id, std::move(event));
    }
    changed_.notify_all();
  }
  kad::KademliaEvent wait(kad::QueryId id) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return results_.count(id) > 0; });
    auto event = std::move(results_.at(id));
    results_.erase(id);
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<kad::QueryId, kad::KademliaEvent> results_;
};

kad::KademliaConfig overlay_dht() {
  kad::KademliaConfig config;
  config.protocol = "/validator-dht/1.0.0";
  config.query.timeout = std::chrono::seconds(60);
  return config;
}

Bytes random_key(std::mt19937_64& rng) {
  Bytes key(32);
  for (auto& b : key) b = static_cast<std::uint8_t>(rng());
  return key;
}

struct DhtNode {
  explicit DhtNode(const asio::any_io_executor& executor)
      : identify(IdentifyConfig{"/brenvoskel/1.0.0"},
                 [this](const IdentifyEvent& event) {
                   if (const auto* r = std::get_if<IdentifyReceived>(&event)) {
                     kad.on_peer_identified(r->peer, r->info.protocols, r->info.listen_addresses);
                   }
                 }),
        kad(overlay_dht(), [this](const kad::KademliaEvent& e) { on_event(e); }),
        swarm(Swarm::create(executor, Keypair::generate(), {&identify, &kad}, {}, [this](const SwarmEvent& e) {
          if (const auto* l = std::get_if<NewListenAddr>(&e)) listening.set_value(l->address.with_peer_id(swarm->local_peer_id()));
        })) {}

  void on_event(const kad::KademliaEvent& event) {
    if (const auto* closest = std::get_if<kad::GetClosestPeersResult>(&event)) {
      if (looping.load()) {
        lookups->fetch_add(1, std::memory_order_relaxed);
        if (const auto it = started.find(closest->id); it != started.end()) {
          lookup_ms.push_back(ms_since(it->second));
          started.erase(it);
        }
        if (!closest->peers.empty()) ++found_some;
        start_lookup();
        return;
      }
      results.put(closest->id, event);
    } else if (const auto* got = std::get_if<kad::GetRecordResult>(&event)) {
      results.put(got->id, event);
    } else if (const auto* put = std::get_if<kad::PutRecordResult>(&event)) {
      results.put(put->id, event);
    }
  }

  // On the strand.
  void start_lookup() { started.emplace(kad.get_closest_peers(random_key(rng)), Clock::now()); }

  Identify identify;
  kad::Kademlia kad;
  std::shared_ptr<Swarm> swarm;
  std::promise<Multiaddr> listening;
  Results results;
  std::map<kad::QueryId, Clock::time_point> started;
  std::vector<double> lookup_ms;
  std::size_t found_some = 0;
  std::atomic<bool> looping{false};
  std::atomic<std::uint64_t>* lookups = nullptr;
  std::mt19937_64 rng{std::random_device{}()};
};

int run_dht(std::size_t count, unsigned threads, double seconds, std::size_t ops) {
  platform::Runtime runtime(threads);
  std::vector<std::unique_ptr<DhtNode>> nodes;
  std::vector<Multiaddr> addresses;
  for (std::size_t i = 0; i < count; ++i) {
    nodes.push_back(std::make_unique<DhtNode>(runtime.executor()));
    nodes.back()->swarm->start();
    addresses.push_back(listen_on_loopback(*nodes.back()->swarm, nodes.back()->listening));
  }
  std::mt19937_64 rng(std::random_device{}());
  auto pick = [&](std::size_t except) {
    for (;;) {
      const std::size_t k = rng() % count;
      if (k != except) return k;
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::set<std::size_t> chosen;
    while (chosen.size() < std::min<std::size_t>(4, count - 1)) chosen.insert(pick(i));
    for (std::size_t j : chosen) (void)nodes[i]->swarm->dial(addresses[j]);
  }
  // Identify has told every node of its neighbours, and the first bootstraps have run.
  const auto ready_by = Clock::now() + std::chrono::seconds(20);
  for (auto& node : nodes) {
    while (on(node->swarm->executor(), [&] { return node->kad.routing_table().size(); }) < 4 && Clock::now() < ready_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const Bytes value(kRecordBytes, 9);
  std::vector<double> puts, gets;
  std::vector<std::pair<Bytes, std::size_t>> keys;
  std::size_t failed = 0, missed = 0;
  for (std::size_t i = 0; i < ops; ++i) {
    const std::string text = "/test/bench-" + std::to_string(i) + "-" + std::to_string(rng() % 100000);
    Bytes key(text.begin(), text.end());
    const std::size_t from = rng() % count;
    DhtNode& node = *nodes[from];
    const auto t = Clock::now();
    const auto id = node.kad.put_record(key, value);
    const auto event = node.results.wait(id);
    puts.push_back(ms_since(t));
    if (std::get<kad::PutRecordResult>(event).outcome != kad::PutRecordResult::Outcome::ok) ++failed;
    keys.emplace_back(std::move(key), from);
  }
  std::printf("put %zu %.3f %.3f %zu\n", puts.size(), percentile(puts, 0.5), percentile(puts, 0.99), failed);
  std::fflush(stdout);

  for (const auto& [key, from] : keys) {
    DhtNode& node = *nodes[pick(from)];
    on(node.swarm->executor(), [&, &key = key] {  // clang 14 cannot capture a structured binding
      node.kad.store().remove(key);
      return 0;
    });
    const auto t = Clock::now();
    const auto id = node.kad.get_record(key);
    const auto event = node.results.wait(id);
    gets.push_back(ms_since(t));
    if (std::get<kad::GetRecordResult>(event).outcome != kad::GetRecordResult::Outcome::found) ++missed;
  }
  std::printf("get %zu %.3f %.3f %zu\n", gets.size(), percentile(gets, 0.5), percentile(gets, 0.99), missed);
  std::fflush(stdout);

  std::atomic<std::uint64_t> lookups{0};
  const auto t0 = Clock::now();
  const std::size_t loopers = std::getenv("DHT_LOOPERS") ? std::strtoul(std::getenv("DHT_LOOPERS"), nullptr, 10) : count;
  for (std::size_t i = 0; i < std::min(loopers, count); ++i) {
    auto& node = nodes[i];
    node->lookups = &lookups;
    node->looping = true;
    on(node->swarm->executor(), [&] {
      node->start_lookup();
      return 0;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto done = lookups.load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& node : nodes) node->looping = false;
  std::vector<double> durations;
  std::size_t empty = 0;
  for (auto& node : nodes) {
    on(node->swarm->executor(), [&] {
      durations.insert(durations.end(), node->lookup_ms.begin(), node->lookup_ms.end());
      empty += node->lookup_ms.size() - node->found_some;
      return 0;
    });
  }
  std::printf("lookups %.1f\n", static_cast<double>(done) / elapsed);
  std::fprintf(stderr, "lookup p50 %.2f ms p99 %.2f ms, %zu found nobody\n", percentile(durations, 0.5),
               percentile(durations, 0.99), empty);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last lookups end
  for (auto& node : nodes) stop(*node->swarm);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (const char* nodelay = std::getenv("DHT_TCP_NODELAY"); nodelay && std::string(nodelay) == "1") {
    testing::set_tcp_nodelay_for_tests(true);
  }
  if (mode == "rr" && argc >= 5) {
    return run_rr(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)), std::strtod(argv[3], nullptr),
                  std::strtoul(argv[4], nullptr, 10));
  }
  if (mode == "dht" && argc >= 6) {
    return run_dht(std::strtoul(argv[2], nullptr, 10), static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)),
                   std::strtod(argv[4], nullptr), std::strtoul(argv[5], nullptr, 10));
  }
  std::fprintf(stderr, "usage: dht_load rr THREADS SECONDS INFLIGHT | dht NODES THREADS SECONDS OPS\n");
  return 2;
}
