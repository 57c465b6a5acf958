// Load for the libp2p layer, as a listener or a dialer in a process of its own (see
// libp2p_bench.sh, which pins each to its cores and runs the anchors beside them).
//
//   libp2p_load serve ADDRESS                  listens; prints "listening <multiaddr>" and serves
//                                              /sink/1.0.0 until standard input closes; a line
//                                              "cpu" on standard input prints "cpu <seconds>"
//   libp2p_load sink ADDRESS BYTES STREAMS     sends BYTES on each of STREAMS streams of one
//                                              connection; prints "sink <bytes> <seconds> <cpu>"
//   libp2p_load handshakes ADDRESS COUNT PARALLEL
//                                              makes COUNT connections, PARALLEL at a time, each
//                                              upgraded and closed; prints
//                                              "handshakes <n> <seconds> <cpu>"
//
// <cpu> is the user and system time the process spent in the timed part, in seconds: on a
// shared machine it shows what the work costs a core, whatever else ran there.
//
// /sink/1.0.0 reads until the end of the stream and answers with the byte count in decimal,
// as the js peer does, so either side may be js.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include "networking/libp2p/byte_stream.hpp"
#include "networking/libp2p/connection.hpp"
#include "networking/libp2p/swarm.hpp"
#include "platform/runtime.hpp"

namespace asio = boost::asio;
using namespace networking::libp2p;
using boost::system::error_code;

namespace {

constexpr std::string_view kSink = "/sink/1.0.0";

class SinkBehaviour final : public Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {std::string(kSink)}; }
  void on_start(Swarm& swarm) override { executor_ = swarm.executor(); }
  void on_inbound_stream(Stream stream) override { platform::spawn(executor_, serve(std::move(stream))); }

 private:
  static asio::awaitable<void> serve(Stream stream) {
    std::vector<std::uint8_t> chunk;
    std::uint64_t total = 0;
    error_code error;
    for (;;) {
      co_await stream.read_chunk(chunk, error);
      if (error || chunk.empty()) break;
      total += chunk.size();
    }
    const std::string count = std::to_string(total);
    co_await stream.write(platform::byte_view(count), error);
    stream.close();
  }
  asio::any_io_executor executor_;
};

// User and system time of this process so far.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Multiaddr parse(const std::string& text) {
  std::string error;
  auto address = Multiaddr::parse(text, error);
  if (!address) {
    std::fprintf(stderr, "bad address %s: %s\n", text.c_str(), error.c_str());
    std::exit(2);
  }
  return *address;
}

std::vector<std::uint8_t> payload(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  return data;
}

asio::awaitable<std::uint64_t> sink_once(std::shared_ptr<Swarm> swarm, PeerId peer,
                                         const std::vector<std::uint8_t>& data) {
  error_code error;
  std::vector<std::string> protocols{std::string(kSink)};
  Stream stream = co_await swarm->open_stream(peer, std::move(protocols), error);
  if (error) throw std::runtime_error("open_stream: " + error.message());
  // The data in pieces of 256 KiB, as an application writes.
  for (std::size_t at = 0; at < data.size() && !error; at += 256 * 1024) {
    co_await stream.write(platform::ByteView(data).subspan(at, std::min<std::size_t>(256 * 1024, data.size() - at)), error);
  }
  stream.close();
  std::string answer;
  std::vector<std::uint8_t> chunk;
  for (;;) {
    co_await stream.read_chunk(chunk, error);
    if (error || chunk.empty()) break;
    answer.append(chunk.begin(), chunk.end());
  }
  co_return std::strtoull(answer.c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: libp2p_load serve|sink|handshakes ADDRESS ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const unsigned threads = std::getenv("THREADS") ? std::atoi(std::getenv("THREADS")) : 1;
  platform::Runtime runtime(threads);
  SinkBehaviour sink;
  std::atomic<std::uint64_t> established{0};
  auto swarm = Swarm::create(runtime.executor(), Keypair::generate(), {&sink}, {},
                             [&](const SwarmEvent& event) {
                               if (std::holds_alternative<ConnectionEstablished>(event)) ++established;
                             });
  swarm->start();
  if (mode == "serve") {
    const auto id = swarm->listen(parse(argv[2]));
    if (!id) {
      std::fprintf(stderr, "%s\n", id.error().c_str());
      return 1;
    }
    // The first reported address, once the swarm has it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto addresses = asio::co_spawn(swarm->executor(), [swarm]() -> asio::awaitable<std::vector<Multiaddr>> {
      co_return swarm->listen_addresses();
    }, asio::use_future).get();
    std::printf("listening %s\n", addresses.front().with_peer_id(swarm->local_peer_id()).to_string().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "cpu") {
        std::printf("cpu %.6f\n", cpu_seconds());
        std::fflush(stdout);
      }
    }
  } else if (mode == "sink" && argc >= 5) {
    const Multiaddr target = parse(argv[2]);
    const std::size_t bytes = std::strtoull(argv[3], nullptr, 10);
    const int streams = std::atoi(argv[4]);
    const PeerId peer = *target.peer_id();
    asio::co_spawn(swarm->executor(), [swarm, target]() -> asio::awaitable<void> {
      swarm->peer_store().add_address(*target.peer_id(), target);
      co_return;
    }, asio::use_future).get();
    const auto data = payload(bytes);
    // Connect first, so the timing holds only the transfer.
    error_code error;
    std::vector<std::string> protocols{std::string(kSink)};
    asio::co_spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
      Stream probe = co_await swarm->open_stream(peer, std::move(protocols), error);
      probe.close();
    }, asio::use_future).get();
    const auto started = std::chrono::steady_clock::now();
    const double cpu_at_start = cpu_seconds();
    std::vector<std::future<std::uint64_t>> done;
    for (int i = 0; i < streams; ++i) {
      done.push_back(asio::co_spawn(runtime.executor(), sink_once(swarm, peer, data), asio::use_future));
    }
    std::uint64_t counted = 0;
    for (auto& d : done) counted += d.get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (counted != bytes * static_cast<std::uint64_t>(streams)) {
      std::fprintf(stderr, "the listener counted %llu bytes\n", static_cast<unsigned long long>(counted));
      return 1;
    }
    std::printf("sink %llu %.6f %.6f\n", static_cast<unsigned long long>(counted), seconds,
                cpu_seconds() - cpu_at_start);
  } else if (mode == "handshakes" && argc >= 5) {
    // Connections made by hand (TCP, multistream-select, Noise, Yamux), each closed once it
    // is upgraded; the listener is a whole swarm.
    const Multiaddr target = parse(argv[2]);
    const int count = std::atoi(argv[3]);
    const int parallel = std::atoi(argv[4]);
    const auto endpoint = *target.tcp_endpoint();
    const auto expected = target.peer_id();
    auto identity = std::make_shared<const noise::LocalIdentity>(Keypair::generate());
    std::atomic<int> next{0}, upgraded{0};
    auto worker = [&]() -> asio::awaitable<void> {
      while (next.fetch_add(1) < count) {
        auto strand = asio::make_strand(runtime.executor());
        auto stream = std::make_unique<TcpByteStream>(asio::ip::tcp::socket(strand));
        TcpByteStream* tcp = stream.get();
        auto connection = std::make_shared<Connection>(Connection::Strand(strand), std::move(stream), 0, true,
                                                       Multiaddr(), target, identity, ConnectionConfig{});
        auto body = [connection, tcp, endpoint, expected]() -> asio::awaitable<std::string> {
          error_code error;
          co_await tcp->socket().async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
          if (error) co_return error.message();
          std::string why = co_await connection->upgrade(expected);
          co_return why;
        };
        auto on_strand = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
        std::string why;
        why = co_await std::move(on_strand);
        if (why.empty()) ++upgraded;
        connection->abort();
      }
    };
    const auto started = std::chrono::steady_clock::now();
    const double cpu_at_start = cpu_seconds();
    std::vector<std::future<void>> done;
    for (int i = 0; i < parallel; ++i) done.push_back(asio::co_spawn(runtime.executor(), worker(), asio::use_future));
    for (auto& d : done) d.get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("handshakes %d %.6f %.6f\n", upgraded.load(), seconds, cpu_seconds() - cpu_at_start);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  asio::co_spawn(swarm->executor(), swarm->stop(), asio::use_future).get();
  return 0;
}
