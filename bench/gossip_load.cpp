// Gossip among nodes of one process: full swarms over loopback, every node connected to every
// other, all on one topic with the overlay's mesh settings, each node publishing 1 KiB
// messages (gossip_bench.sh runs it beside js-libp2p doing the same, and the Ed25519 anchor).
//
//   gossip_load [NODES [THREADS [SECONDS [WINDOW [RATE]]]]]
//
// Saturation (unless WINDOW is 0): each node keeps WINDOW messages of its own on the way (a
// message is on the way until every other node has it) for SECONDS; prints
//   saturation <deliveries per second> <messages per second> <stalled messages>
// Latency: unless RATE is 0, the nodes together then publish RATE messages per second, spread
// evenly, for SECONDS; prints the publish-to-delivery times of every delivery as
//   latency <rate> <deliveries> <p50 ms> <p99 ms> <max ms>
// A message's first 16 bytes carry its publisher, its number and the time it was published.
//
// GOSSIP_TCP_NODELAY=1 turns Nagle off on every connection through the transport's test hook,
// to see what Nagle costs the latency.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "networking/libp2p/byte_stream.hpp"
#include "networking/libp2p/gossipsub/gossipsub.hpp"
#include "networking/libp2p/swarm.hpp"
#include "networking/p2p/p2p.hpp"
#include "platform/runtime.hpp"

namespace asio = boost::asio;
using namespace networking::libp2p;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTopic = "validator-network/1.0.0";
constexpr std::size_t kMessageBytes = 1024;

// The overlay's mesh settings, with an early first heartbeat.
gossipsub::Config overlay_config() {
  gossipsub::Config c = networking::p2p::gossip_settings();
  c.heartbeat_initial_delay = std::chrono::milliseconds(100);
  return c;
}

template <class F>
auto on(const Swarm::Strand& strand, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(strand, [&task] { task(); });
  return result.get();
}

struct Stamp {
  std::uint32_t publisher;
  std::uint32_t number;
  std::int64_t published_ns;
};

struct Shared;

struct Node {
  Node(Shared& shared, std::size_t index, const asio::any_io_executor& executor);

  void on_gossip(const gossipsub::Event& event);
  void on_swarm(const SwarmEvent& event);
  // On this node's strand.
  void publish_one();

  Shared& shared;
  std::size_t index;
  Keypair key = Keypair::generate();
  gossipsub::Gossipsub gossip;
  std::shared_ptr<Swarm> swarm;
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kMessageBytes);
  std::uint32_t next_number = 0;
  std::vector<double> latencies_ms;  // this node's deliveries, latency phase
  std::promise<Multiaddr> listening;
  std::atomic<std::size_t> subscribed{0};
};

struct Shared {
  std::size_t nodes = 8;
  std::size_t window = 64;
  std::vector<std::unique_ptr<Node>> all;
  std::atomic<bool> closed_loop{false};
  std::atomic<bool> record_latency{false};
  std::atomic<std::uint64_t> deliveries{0};
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> publish_errors{0};
  // Per publisher and window slot: nodes still to receive that message.
  std::unique_ptr<std::atomic<int>[]> remaining;
  std::atomic<int>& slot(std::size_t publisher, std::uint32_t number) {
    const std::size_t w = std::max<std::size_t>(window, 1);
    return remaining[publisher * w + number % w];
  }
};

Node::Node(Shared& s, std::size_t i, const asio::any_io_executor& executor)
    : shared(s),
      index(i),
      gossip(overlay_config(), key, [this](const gossipsub::Event& e) { on_gossip(e); }),
      swarm(Swarm::create(executor, key, {&gossip}, {}, [this](const SwarmEvent& e) { on_swarm(e); })) {}

void Node::on_swarm(const SwarmEvent& event) {
  if (const auto* e = std::get_if<NewListenAddr>(&event)) listening.set_value(e->address.with_peer_id(swarm->local_peer_id()));
}

void Node::on_gossip(const gossipsub::Event& event) {
  if (std::holds_alternative<gossipsub::SubscribedEvent>(event)) {
    ++subscribed;
    return;
  }
  const auto* m = std::get_if<gossipsub::MessageEvent>(&event);
  if (!m || m->data.size() < sizeof(Stamp)) return;
  Stamp stamp;
  std::memcpy(&stamp, m->data.data(), sizeof stamp);
  shared.deliveries.fetch_add(1, std::memory_order_relaxed);
  if (shared.record_latency.load(std::memory_order_relaxed)) {
    const auto now = Clock::now().time_since_epoch().count();
    latencies_ms.push_back(static_cast<double>(now - stamp.published_ns) / 1e6);
  }
  if (stamp.publisher >= shared.nodes) return;
  if (shared.slot(stamp.publisher, stamp.number).fetch_sub(1) == 1 && shared.closed_loop.load()) {
    Node& publisher = *shared.all[stamp.publisher];
    asio::post(publisher.swarm->executor(), [&publisher] { publisher.publish_one(); });
  }
}

void Node::publish_one() {
  const Stamp stamp{static_cast<std::uint32_t>(index), next_number++,
                    static_cast<std::int64_t>(Clock::now().time_since_epoch().count())};
  shared.slot(index, stamp.number).store(static_cast<int>(shared.nodes - 1));
  std::memcpy(payload.data(), &stamp, sizeof stamp);
  if (gossip.publish(kTopic, payload)) {
    shared.published.fetch_add(1, std::memory_order_relaxed);
  } else {
    shared.publish_errors.fetch_add(1, std::memory_order_relaxed);
  }
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// Publishes from every node at `rate` messages per second in all, for `seconds`.
asio::awaitable<void> paced(Node& node, double per_node_rate, Clock::time_point until) {
  asio::steady_timer timer(node.swarm->executor());
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_node_rate));
  // Publishers start spread over one gap, so their messages do not come in bursts.
  auto next = Clock::now() + gap * node.index / node.shared.nodes;
  while (next < until) {
    timer.expires_at(next);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    node.publish_one();
    next += gap;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  shared.nodes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
  const double seconds = argc > 3 ? std::strtod(argv[3], nullptr) : 5;
  shared.window = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 64;
  const double rate = argc > 5 ? std::strtod(argv[5], nullptr) : 0;
  if (const char* nodelay = std::getenv("GOSSIP_TCP_NODELAY"); nodelay && std::string(nodelay) == "1") {
    testing::set_tcp_nodelay_for_tests(true);
  }
  shared.remaining = std::make_unique<std::atomic<int>[]>(shared.nodes * std::max<std::size_t>(shared.window, 1));

  platform::Runtime runtime(threads);
  for (std::size_t i = 0; i < shared.nodes; ++i) {
    shared.all.push_back(std::make_unique<Node>(shared, i, runtime.executor()));
  }
  std::vector<Multiaddr> addresses;
  for (auto& node : shared.all) {
    node->swarm->start();
    on(node->swarm->executor(), [&] { return node->gossip.subscribe(kTopic).has_value(); });
    std::string error;
    auto future = node->listening.get_future();
    (void)node->swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0", error));
    addresses.push_back(future.get());
  }
  for (std::size_t i = 0; i < shared.nodes; ++i) {
    for (std::size_t j = i + 1; j < shared.nodes; ++j) (void)shared.all[i]->swarm->dial(addresses[j]);
  }
  // Everyone has heard of everyone's subscription, and the meshes have had two heartbeats.
  const auto ready_by = Clock::now() + std::chrono::seconds(30);
  for (auto& node : shared.all) {
    while (node->subscribed.load() < shared.nodes - 1 && Clock::now() < ready_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (node->subscribed.load() < shared.nodes - 1) {
      std::fprintf(stderr, "node %zu heard of %zu subscriptions only\n", node->index, node->subscribed.load());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));

  if (shared.window > 0) {
    // Saturation, closed loop: a completed message makes room for the next.
    shared.closed_loop = true;
    for (auto& node : shared.all) {
      Node* n = node.get();
      asio::post(n->swarm->executor(), [n, &shared] {
        for (std::size_t k = 0; k < shared.window; ++k) n->publish_one();
      });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  const auto d0 = shared.deliveries.load();
  const auto p0 = shared.published.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto d1 = shared.deliveries.load();
  const auto p1 = shared.published.load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  shared.closed_loop = false;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // drain
  std::size_t stalled = 0;
  for (std::size_t i = 0; i < shared.nodes * shared.window; ++i) stalled += shared.remaining[i].load() > 0;
  const double deliveries_per_s = static_cast<double>(d1 - d0) / elapsed;
  std::printf("saturation %.0f %.0f %zu\n", deliveries_per_s, static_cast<double>(p1 - p0) / elapsed, stalled);
  std::fflush(stdout);
  }

  if (rate > 0) {
    shared.record_latency = true;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::future<void>> done;
    for (auto& node : shared.all) {
      done.push_back(asio::co_spawn(node->swarm->executor(), paced(*node, rate / static_cast<double>(shared.nodes), until),
                                    asio::use_future));
    }
    for (auto& d : done) d.get();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last deliveries
    shared.record_latency = false;
    std::vector<double> all;
    for (auto& node : shared.all) {
      on(node->swarm->executor(), [&] {
        all.insert(all.end(), node->latencies_ms.begin(), node->latencies_ms.end());
        return 0;
      });
    }
    const std::size_t count = all.size();
    const double p50 = percentile(all, 0.5), p99 = percentile(all, 0.99);
    const double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    std::printf("latency %.0f %zu %.3f %.3f %.3f\n", rate, count, p50, p99, max);
  }
  if (shared.publish_errors.load() > 0) std::fprintf(stderr, "%llu publications failed\n",
                                                     static_cast<unsigned long long>(shared.publish_errors.load()));
  for (auto& node : shared.all) {
    asio::co_spawn(node->swarm->executor(), node->swarm->stop(), asio::use_future).get();
  }
  return 0;
}
