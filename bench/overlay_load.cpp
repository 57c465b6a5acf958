// The overlay's queues under load: two P2PNetworks of one process on loopback, their owners
// talking through NetworkCommand and NetworkEvent (overlay_bench.sh runs it beside js-libp2p).
//
//   overlay_load sync THREADS SECONDS INFLIGHT
//     GetStatus round trips with INFLIGHT on the way, then GetBlockRange requests (INFLIGHT/10
//     on the way) answered with 50 blocks of 4 KiB. Prints
//       status_rate <round trips/s>
//       range_rate <answers/s> <MB/s of answers>
//   overlay_load gossip THREADS SECONDS WINDOW
//     1 KiB messages from one node to the other with WINDOW on the way, through the overlay
//     (Broadcast -> Message) and through two bare gossipsub members (the anchor), in
//     alternating slices of the run. Prints
//       overlay <messages/s> <p50 ms> <p99 ms>
//       member <messages/s> <p50 ms> <p99 ms>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "networking/p2p/p2p.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace networking;
using namespace networking::p2p;
using libp2p::Multiaddr;
using libp2p::PeerId;

template <class F>
auto on(const libp2p::Swarm::Strand& strand, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(strand, [&task] { task(); });
  return result.get();
}

template <class F>
void wait_until(F done) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!done()) {
    std::fprintf(stderr, "timed out setting up\n");
    std::exit(1);
  }
}

// An overlay made in a working directory of its own (its key file), listening on loopback.
struct Made {
  NewNetwork built;
  P2PNetwork* network;
  Multiaddr at;
};

Made make_overlay(const fs::path& directory) {
  fs::create_directories(directory);
  fs::current_path(directory);
  std::string error;
  auto built = P2PNetwork::create(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0", error), {}, std::nullopt);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    std::exit(1);
  }
  P2PNetwork* network = built->network.get();
  wait_until([&] { return on(network->executor(), [&] { return !network->swarm->listen_addresses().empty(); }); });
  const Multiaddr at = on(network->executor(), [&] { return network->swarm->listen_addresses().front(); })
                           .with_peer_id(network->local_peer_id);
  return Made{std::move(*built), network, at};
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

sync_protocol::BlockRangeResponse fifty_blocks() {
  sync_protocol::BlockRangeResponse range{1, 50, {}, false};
  for (std::uint64_t h = 1; h <= 50; ++h) {
    range.blocks.push_back(BlockMessage{h, std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(h)),
                                        std::vector<std::uint8_t>(4096, static_cast<std::uint8_t>(h)),
                                        "12D3KooWBenchmarkPeer"});
  }
  return range;
}

// Answers every request, GetStatus with a status and GetBlockRange with `range`, until the
// peer goes.
asio::awaitable<void> answer(platform::ChannelReceiver<NetworkEvent>& events,
                             platform::ChannelSender<NetworkCommand> commands, sync_protocol::BlockRangeResponse range) {
  const SyncMessage status{sync_protocol::StatusResponse{7, std::vector<std::uint8_t>(32, 1),
                                                         std::vector<std::uint8_t>(32, 2), "12D3KooWBenchmarkPeer"}};
  for (;;) {
    auto event = co_await events.recv();
    // The asking overlay stopped: our sender goes, so our overlay stops too.
    if (!event || std::holds_alternative<NetworkEvent::PeerDisconnected>(event->value)) co_return;
    auto* request = std::get_if<NetworkEvent::SyncRequest>(&event->value);
    if (!request) continue;
    const bool wants_status = std::holds_alternative<SyncMessage::GetStatus>(request->request.value);
    SyncMessage response = wants_status ? status : SyncMessage{range};
    NetworkCommand command = NetworkCommand::SendSyncResponse{std::move(request->channel), std::move(response)};
    if (!co_await commands.send(std::move(command))) co_return;
  }
}

// Keeps `width` requests on the way for `seconds`; returns answers and answer bytes.
asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> ask(platform::ChannelReceiver<NetworkEvent>& events,
                                                             platform::ChannelSender<NetworkCommand>& commands,
                                                             PeerId peer, bool status, std::size_t width,
                                                             double seconds) {
  auto request = [&]() -> NetworkCommand {
    if (status) return NetworkCommand::RequestStatus{peer};
    return NetworkCommand::RequestBlocks{peer, 1, 50};
  };
  for (std::size_t i = 0; i < width; ++i) co_await commands.send(request());
  std::uint64_t answers = 0, bytes = 0;
  std::size_t outstanding = width;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (outstanding > 0) {
    auto event = co_await events.recv();
    if (!event) break;
    if (auto* s = std::get_if<NetworkEvent::SyncStatusResponse>(&event->value)) {
      bytes += encoded_size(SyncMessage{s->response});
    } else if (auto* r = std::get_if<NetworkEvent::SyncBlockRangeResponse>(&event->value)) {
      bytes += encoded_size(SyncMessage{r->response});
    } else {
      continue;
    }
    ++answers;
    --outstanding;
    if (Clock::now() < until) {
      co_await commands.send(request());
      ++outstanding;
    }
  }
  co_return std::pair{answers, bytes};
}

int run_sync(unsigned threads, double seconds, std::size_t inflight, const fs::path& work) {
  platform::Runtime runtime(threads);
  Made a = make_overlay(work / "a");
  Made b = make_overlay(work / "b");
  const PeerId b_id = b.network->local_peer_id;
  auto executor = platform::worker_executor();
  auto a_events = std::move(a.built.event_receiver);
  auto b_events = std::move(b.built.event_receiver);
  auto a_commands = std::move(a.built.command_sender);
  auto a_ran = asio::co_spawn(executor, P2PNetwork::run(std::move(a.built.network)), asio::use_future);
  auto b_ran = asio::co_spawn(executor, P2PNetwork::run(std::move(b.built.network)), asio::use_future);
  auto answering = asio::co_spawn(executor, answer(b_events, std::move(b.built.command_sender), fifty_blocks()),
                                  asio::use_future);
  asio::co_spawn(executor, a_commands.send(NetworkCommand::Dial{b.at}), asio::use_future).get();
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto event = co_await a_events.recv();
          if (!event || std::holds_alternative<NetworkEvent::PeerConnected>(event->value)) co_return;
        }
      },
      asio::use_future)
      .get();
  asio::co_spawn(executor, ask(a_events, a_commands, b_id, true, 1, 0.5), asio::use_future).get();

  auto timed = [&](bool status, std::size_t width) {
    const auto started = Clock::now();
    const auto [answers, bytes] =
        asio::co_spawn(executor, ask(a_events, a_commands, b_id, status, width, seconds), asio::use_future).get();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    return std::pair{answers / elapsed, bytes / elapsed / 1e6};
  };
  const auto [status_rate, status_mb] = timed(true, inflight);
  std::printf("status_rate %.0f\n", status_rate);
  (void)status_mb;
  const auto [range_rate, range_mb] = timed(false, std::max<std::size_t>(1, inflight / 10));
  std::printf("range_rate %.1f %.1f\n", range_rate, range_mb);
  std::fflush(stdout);
  { auto dropped = std::move(a_commands); }
  a_ran.get();
  b_ran.get();
  answering.get();
  return 0;
}

constexpr std::size_t kMessageBytes = 1024;

std::vector<std::uint8_t> stamped(std::uint64_t number) {
  std::vector<std::uint8_t> data(kMessageBytes, 0x5a);
  const auto now = Clock::now().time_since_epoch().count();
  std::memcpy(data.data(), &number, sizeof number);
  std::memcpy(data.data() + 8, &now, sizeof now);
  return data;
}

double latency_ms(const std::vector<std::uint8_t>& data) {
  Clock::rep sent;
  std::memcpy(&sent, data.data() + 8, sizeof sent);
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch() - Clock::duration(sent)).count();
}

struct Result {
  std::uint64_t messages = 0;
  double seconds = 0;
  std::vector<double> latencies;
  double rate() const { return seconds > 0 ? static_cast<double>(messages) / seconds : 0; }
};

// The sender publishes `window` messages, then one more for each that arrives. It sleeps
// while the window is full (woken by each arrival), so it does not take a core from the
// workers it measures.
template <class Publish>
void closed_loop(Publish publish, std::atomic<std::uint64_t>& received, std::size_t window, double seconds,
                 Result& result) {
  // Everything of an earlier run has arrived (the loop stops with `window` on the way).
  const auto settled = Clock::now() + std::chrono::seconds(5);
  std::uint64_t before = received.load();
  while (Clock::now() < settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (received.load() == before) break;
    before = received.load();
  }
  const std::uint64_t base = received.load();
  std::uint64_t sent = 0;
  for (; sent < window; ++sent) publish(sent);
  const auto started = Clock::now();
  const auto until = started + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    const std::uint64_t got = received.load() - base;
    while (sent < got + window && Clock::now() < until) publish(sent++);
    if (sent >= got + window) received.wait(base + got);
  }
  result.messages += received.load() - base;
  result.seconds += std::chrono::duration<double>(Clock::now() - started).count();
}

int run_gossip(unsigned threads, double seconds, std::size_t window, const fs::path& work) {
  platform::Runtime runtime(threads);
  auto executor = platform::worker_executor();
  std::atomic<std::uint64_t> received{0};
  std::mutex latency_mutex;
  std::vector<double>* latencies = nullptr;  // where arrivals are recorded, if anywhere
  auto record = [&](const std::vector<std::uint8_t>& data) {
    if (data.size() != kMessageBytes) return;
    {
      std::lock_guard lock(latency_mutex);
      if (latencies) latencies->push_back(latency_ms(data));
    }
    ++received;
    received.notify_all();
  };

  // Through the overlay.
  Made a = make_overlay(work / "a");
  Made b = make_overlay(work / "b");
  P2PNetwork* an = a.network;
  auto a_commands = std::move(a.built.command_sender);
  auto b_events = std::move(b.built.event_receiver);
  auto a_events = std::move(a.built.event_receiver);
  auto b_commands = std::move(b.built.command_sender);
  auto a_ran = asio::co_spawn(executor, P2PNetwork::run(std::move(a.built.network)), asio::use_future);
  auto b_ran = asio::co_spawn(executor, P2PNetwork::run(std::move(b.built.network)), asio::use_future);
  asio::co_spawn(executor, a_commands.send(NetworkCommand::Dial{b.at}), asio::use_future).get();
  wait_until([&] { return on(an->executor(), [&] { return !an->behaviour->gossipsub.subscribed_peers(kTopic).empty(); }); });
  auto receiving = asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto event = co_await b_events.recv();
          if (!event) co_return;
          if (auto* m = std::get_if<NetworkEvent::Message>(&event->value)) record(m->data);
        }
      },
      asio::use_future);
  // A Broadcast is handed over and not waited for (the owner learns nothing of its outcome);
  // the queue holds far more than the window, so it always has room.
  auto overlay_publish = [&](std::uint64_t n) {
    if (!a_commands.try_send(NetworkCommand::Broadcast{stamped(n)})) {
      std::fprintf(stderr, "the command queue refused a broadcast\n");
      std::exit(1);
    }
  };

  // The anchor: the same member alone, published on its strand (handed over the same way),
  // delivered to a handler.
  const libp2p::gossipsub::Config config = gossip_settings();
  const auto ka = libp2p::Keypair::generate(), kb = libp2p::Keypair::generate();
  libp2p::gossipsub::Gossipsub ga(config, ka, {});
  libp2p::gossipsub::Gossipsub gb(config, kb, [&](const libp2p::gossipsub::Event& e) {
    if (const auto* m = std::get_if<libp2p::gossipsub::MessageEvent>(&e)) record(m->data);
  });
  std::promise<Multiaddr> listening;
  auto sa = libp2p::Swarm::create(executor, ka, {&ga});
  auto sb = libp2p::Swarm::create(executor, kb, {&gb}, {}, [&](const libp2p::SwarmEvent& e) {
    if (const auto* l = std::get_if<libp2p::NewListenAddr>(&e)) listening.set_value(l->address);
  });
  sa->start();
  sb->start();
  on(sa->executor(), [&] { return ga.subscribe(kTopic).has_value(); });
  on(sb->executor(), [&] { return gb.subscribe(kTopic).has_value(); });
  std::string error;
  (void)sb->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0", error));
  (void)sa->dial(listening.get_future().get().with_peer_id(sb->local_peer_id()));
  wait_until([&] { return on(sa->executor(), [&] { return !ga.subscribed_peers(kTopic).empty(); }); });
  auto member_publish = [&](std::uint64_t n) {
    asio::post(sa->executor(), [&ga, data = stamped(n)] { (void)ga.publish(kTopic, data); });
  };

  // Warm-up, then short slices of each in turn, so that both meet the same machine: on a
  // shared one, the load a few seconds apart differs more than the two paths do.
  Result overlay, member, unused;
  closed_loop(overlay_publish, received, window, 0.5, unused);
  closed_loop(member_publish, received, window, 0.5, unused);
  constexpr int kSlices = 6;
  for (int slice = 0; slice < kSlices; ++slice) {
    for (Result* side : {&overlay, &member}) {
      {
        std::lock_guard lock(latency_mutex);
        latencies = &side->latencies;
      }
      if (side == &overlay) {
        closed_loop(overlay_publish, received, window, seconds / kSlices, overlay);
      } else {
        closed_loop(member_publish, received, window, seconds / kSlices, member);
      }
      std::lock_guard lock(latency_mutex);
      latencies = nullptr;
    }
  }

  { auto gone = std::move(a_commands); }
  { auto gone = std::move(b_commands); }
  a_ran.get();
  b_ran.get();
  b_events.close();
  receiving.get();
  { auto gone = std::move(a_events); }
  asio::co_spawn(sa->executor(), sa->stop(), asio::use_future).get();
  asio::co_spawn(sb->executor(), sb->stop(), asio::use_future).get();

  std::printf("overlay %.0f %.3f %.3f\n", overlay.rate(), percentile(overlay.latencies, 0.5),
              percentile(overlay.latencies, 0.99));
  std::printf("member %.0f %.3f %.3f\n", member.rate(), percentile(member.latencies, 0.5),
              percentile(member.latencies, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: overlay_load sync|gossip THREADS SECONDS INFLIGHT|WINDOW\n");
    return 2;
  }
  // Warnings of the overlay (a failed request, a dropped event) go to standard output.
  std::vector<std::string> notices;
  platform::log::install({platform::log::parse_filter("networking::p2p=warn", notices), false});
  const std::string mode = argv[1];
  const unsigned threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const double seconds = std::strtod(argv[3], nullptr);
  const std::size_t width = std::strtoul(argv[4], nullptr, 10);
  char pattern[] = "/tmp/overlay-load-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path work = pattern;
  int rc = 2;
  if (mode == "sync") rc = run_sync(threads, seconds, width, work);
  if (mode == "gossip") rc = run_gossip(threads, seconds, width, work);
  fs::current_path("/");
  fs::remove_all(work);
  return rc;
}
