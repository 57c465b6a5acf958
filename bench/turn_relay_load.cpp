// The TURN/STUN relay under load, each figure beside its anchor in the same run (README.md):
//
//   turn_relay_load [--server-core N] [--client-cores A,B] [--seconds S] [--allocations N]
//
//  - Binding requests answered per second by the relay on one core, beside a bare UDP echo of
//    the same datagrams on the same core (the same receive loop without STUN);
//  - relayed throughput of one allocation (ChannelData, 1,200-byte payloads) to a UDP peer,
//    beside a plain UDP forwarder on the same core;
//  - Allocate with authentication per second (one client, one request at a time), and the
//    memory of each idle allocation (the process's resident size before and after N of them);
//  - a flood of unauthenticated Allocates: the resident size before and after, no allocation.
//
// Everything runs on 127.0.0.150 and 127.0.0.151; the relay's loops run on one pinned thread
// and the load on others.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "networking/turn_relay/server.hpp"
#include "networking/turn_relay/stun_message.hpp"

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using ip::udp;
using namespace networking::turn_relay;
using Clock = std::chrono::steady_clock;

// Every socket in the run binds to one of these two loopback addresses, so relay traffic and load
// traffic come from distinct sources on the same host.
const ip::address kServerIp = ip::make_address("127.0.0.150");
const ip::address kClientIp = ip::make_address("127.0.0.151");

// Pins the calling thread to one core; a negative core leaves the affinity unchanged, and the
// result of pthread_setaffinity_np is not checked.
void pin(int core) {
  if (core < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Reads the second field of /proc/self/statm, which is the resident size in pages, and converts it
// to MiB; for example 25,600 pages of 4,096 bytes give 100.0 MiB.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One io_context on one pinned thread.
class Loop {
 public:
  // Members are built in declaration order: io, then work_, then thread_. The thread therefore
  // starts only once both exist, and the work guard stops io.run() from returning while nothing
  // has been posted yet.
  explicit Loop(int core) : work_(asio::make_work_guard(io)), thread_([this, core] {
    pin(core);
    io.run();
  }) {}
  // The guard is dropped and the context stopped before the join, so run() returns even with a
  // wait still pending; handlers still queued at that point are never run.
  ~Loop() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The anchors' loop: what the relay's UDP loop does, without the protocol. `forward_to` unset
// echoes each datagram to its sender; set, sends it there.
asio::awaitable<void> bare_loop(udp::socket& socket, std::optional<udp::endpoint> forward_to) {
  // This is a reactor-style loop. Synchronous receives run on a non-blocking socket until the
  // socket reports would_block, and only then does the coroutine suspend for readability. One 64
  // KiB buffer serves every datagram.
  std::vector<char> buffer(65536);
  udp::endpoint sender;
  for (;;) {
    boost::system::error_code error;
    // The socket must be non-blocking (its callers set it), or this call would block the loop's
    // only thread.
    const std::size_t size = socket.receive_from(asio::buffer(buffer), sender, 0, error);
    if (error == asio::error::would_block) {
      auto [wait_error] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      // A wait error, such as the operation_aborted caused by closing the socket, ends the
      // coroutine; this is how the callers shut it down.
      if (wait_error) co_return;
      continue;
    }
    if (error) co_return;
    // Send errors are written into error and overwritten by the next receive, so a failed send
    // drops the datagram and the loop goes on.
    socket.send_to(asio::buffer(buffer.data(), size), forward_to.value_or(sender), 0, error);
  }
}

// Keeps `window` requests in flight from one socket and counts the answers for `seconds`.
std::uint64_t closed_loop(int core, const udp::endpoint& to, const std::string& request, int seconds) {
  // Each call owns its own io_context and socket, so several closed loops can run on separate
  // threads without sharing state.
  pin(core);
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(kClientIp, 0));
  socket.non_blocking(true);
  constexpr int kWindow = 64;
  std::vector<char> buffer(2048);
  std::uint64_t answers = 0;
  boost::system::error_code error;
  // Primes the window with 64 identical requests; after that each answer sends exactly one new
  // request, which keeps 64 in flight as long as none are lost.
  for (int i = 0; i < kWindow; ++i) socket.send_to(asio::buffer(request), to, 0, error);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto last_answer = Clock::now();
  while (Clock::now() < end) {
    // On the non-blocking socket an empty queue returns at once with would_block, so this loop
    // spins and checks the deadline continuously.
    const std::size_t got = socket.receive(asio::buffer(buffer), 0, error);
    if (!error && got > 0) {
      ++answers;
      last_answer = Clock::now();
      socket.send_to(asio::buffer(request), to, 0, error);
    } else if (Clock::now() - last_answer > std::chrono::milliseconds(20)) {
      // Lost datagrams: fill the window again.
      for (int i = 0; i < kWindow; ++i) socket.send_to(asio::buffer(request), to, 0, error);
      // A refill after 20 ms of silence can leave more than 64 requests in flight if the earlier
      // ones were only delayed rather than lost.
      last_answer = Clock::now();
    }
  }
  return answers;
}

// Starts one closed loop per listed core, each with its own source port, and sums their answer
// counts. The threads share only the atomic total and the read-only arguments.
std::uint64_t closed_loops(const std::vector<int>& cores, const udp::endpoint& to, const std::string& request,
                           int seconds) {
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> threads;
  for (const int core : cores) {
    threads.emplace_back([&, core] { total += closed_loop(core, to, request, seconds); });
  }
  for (auto& thread : threads) thread.join();
  return total.load();
}

// Sends `payload` to `to` as fast as it can for `seconds` while `sink` counts what arrives.
std::uint64_t blast(int sender_core, int sink_core, const udp::endpoint& to, const std::string& payload,
                    udp::socket& from, udp::socket& sink, int seconds) {
  // The counter thread stops only when it sees running false. That works only because sink is
  // non-blocking (main sets it so); a blocking receive would never return once traffic stops.
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> received{0};
  std::thread counter([&] {
    pin(sink_core);
    std::vector<char> buffer(2048);
    boost::system::error_code error;
    std::uint64_t count = 0;
    while (running.load(std::memory_order_relaxed)) {
      // With would_block, receive returns 0, so only datagrams actually received are counted.
      if (sink.receive(asio::buffer(buffer), 0, error) > 0 && !error) ++count;
    }
    received = count;
  });
  std::thread sender([&] {
    pin(sender_core);
    boost::system::error_code error;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      for (int i = 0; i < 64; ++i) from.send_to(asio::buffer(payload), to, 0, error);
    }
  });
  sender.join();
  // Gives datagrams still in flight 50 ms to reach the sink before counting stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  running = false;
  counter.join();
  return received.load();
}

// Each client generates its own credentials, and the long-term key is derived from them once. The
// member order matters: credential must be initialized before key.
struct TurnClient {
  TurnClient(asio::io_context& io, const TurnRelayServer& server, const udp::endpoint& relay)
      : socket(io, udp::endpoint(kClientIp, 0)), relay_at(relay),
        credential(server.generate_credentials("bench")),
        key(long_term_key(credential.username, credential.realm, credential.password)) {}

  // Blocking send and blocking receive, one request at a time; the raw answer is kept in the
  // member answer before it is parsed.
  StunMessage exchange(const std::string& request) {
    socket.send_to(asio::buffer(request), relay_at);
    std::vector<char> buffer(2048);
    const std::size_t got = socket.receive(asio::buffer(buffer));
    answer.assign(buffer.data(), got);
    StunParseError error;
    auto message = parse_stun_message(answer, error);
    if (!message) throw std::runtime_error("the relay's answer does not parse");
    return *message;
  }

  // The transaction id carries the client's request counter in its first eight bytes, least
  // significant first, and zeros after that; for example n = 258 gives id[0] = 2 and id[1] = 1.
  // Signing adds the username, realm and nonce before the integrity attribute, so that attribute
  // covers them, and the fingerprint is added last.
  std::string request(StunMethod method, const std::function<void(StunBuilder&)>& add, bool sign = true) {
    StunTransactionId id{};
    const std::uint64_t n = ++transactions;
    for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    StunBuilder builder(stun_message_type(method, StunClass::request), id);
    add(builder);
    if (sign) {
      builder.add(stun_attr::kUsername, credential.username)
          .add(stun_attr::kRealm, credential.realm)
          .add(stun_attr::kNonce, nonce)
          .add_integrity(key);
    }
    return builder.finish_with_fingerprint();
  }

  // The challenge, for the nonce; then a signed Allocate. The relayed address, or nothing.
  std::optional<udp::endpoint> allocate() {
    // Protocol number 17, which is UDP, goes in the top byte of the 32-bit requested-transport
    // value.
    const auto transport = [](StunBuilder& b) { b.add_u32(stun_attr::kRequestedTransport, 17u << 24); };
    // Only the first allocate on a client spends an unsigned request to be challenged. The nonce
    // it returns is reused for every signed request afterwards, and main copies it into the other
    // clients.
    if (nonce.empty()) nonce = *exchange(request(StunMethod::allocate, transport, false)).attribute(stun_attr::kNonce);
    const StunMessage reply = exchange(request(StunMethod::allocate, transport));
    if (reply.cls() != StunClass::success) return std::nullopt;
    // The relayed address is XOR-encoded with the transaction id of the reply.
    return decode_xor_address(*reply.attribute(stun_attr::kXorRelayedAddress), reply.transaction_id);
  }

  udp::socket socket;
  udp::endpoint relay_at;
  TurnCredential credential;
  std::array<std::uint8_t, 16> key;
  std::string nonce;
  std::string answer;
  std::uint64_t transactions = 0;
};

// Prints the measured figure as a percentage of its anchor; an anchor of zero prints 0 % instead
// of dividing by zero.
void ratio(const char* what, double measured, double anchor, double target) {
  std::printf("  %-40s %12.0f / %12.0f = %5.1f %% (target >= %.0f %%)\n", what, measured, anchor,
              anchor > 0 ? 100.0 * measured / anchor : 0.0, target);
}

}  // namespace

int main(int argc, char** argv) {
  int server_core = 2;
  std::vector<int> client_cores = {3, 4};
  int seconds = 5;
  int allocations = 2000;
  // Flags are read in pairs, so a final flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--server-core") server_core = std::stoi(argv[i + 1]);
    else if (flag == "--seconds") seconds = std::stoi(argv[i + 1]);
    else if (flag == "--allocations") allocations = std::stoi(argv[i + 1]);
    else if (flag == "--client-cores") {
      client_cores.clear();
      std::string list = argv[i + 1];
      // Splits the list at commas; for "3,4" the first pass reads "3" and sets at to 2, and the
      // second finds no comma, reads "4" and ends the loop.
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = list.find(',', at);
        client_cores.push_back(std::stoi(list.substr(at, comma - at)));
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: turn_relay_load [--server-core N] [--client-cores A,B] [--seconds S] [--allocations N]\n");
      return 2;
    }
  }
  // A single listed core is reused for the sink thread, so "--client-cores 5" becomes {5, 5}.
  if (client_cores.size() < 2) client_cores.push_back(client_cores.empty() ? 3 : client_cores.front());

  // The relay, with limits that let one client load it: no rate limit to speak of, no
  // bandwidth cap, a quota above the allocations made.
  TurnRelayConfig config;
  config.stun_port = 35000;
  config.tcp_port = 35000;
  config.relay_port_min = 20000;
  config.relay_port_max = 60000;
  // With the default 2,000 allocations this is set to 2,010.
  config.setting_a = static_cast<std::uint64_t>(allocations) + 10;
  // 1 << 40 is about 1.1e12.
  config.setting_b = std::uint64_t{1} << 40;
  TurnRelayServer server(config, std::array<std::uint8_t, 4>{1, 2, 3, 4}, "bench");
  TurnServeOptions options;
  options.listen = kServerIp;
  options.allow_loopback_peers = true;
  options.rate_limit_count = std::uint64_t{1} << 40;
  // The relay's loop lives in an optional so it can be torn down at a chosen point, after
  // server.stop().
  std::optional<Loop> relay_loop(std::in_place, server_core);
  if (const auto error = server.start(relay_loop->io.get_executor(), options)) {
    std::fprintf(stderr, "turn_relay_load: %s\n", error->message().c_str());
    return 1;
  }
  const udp::endpoint relay_at(kServerIp, config.stun_port);

  // Binding beside the echo.
  const std::string binding = StunBuilder(kStunBindingRequest, StunTransactionId{1, 2, 3}).finish();
  // Answers are divided by the run length; for example 2,500,000 answers in 5 s give 500,000 per
  // second.
  const double binding_rate = static_cast<double>(closed_loops(client_cores, relay_at, binding, seconds)) / seconds;
  double echo_rate = 0;
  {
    // The echo runs on the same pinned core as the relay, whose loop is still alive but receives
    // no traffic during this figure.
    Loop echo(server_core);
    udp::socket socket(echo.io, udp::endpoint(kServerIp, 35001));
    socket.non_blocking(true);
    asio::co_spawn(echo.io, bare_loop(socket, std::nullopt), asio::detached);
    echo_rate = static_cast<double>(closed_loops(client_cores, udp::endpoint(kServerIp, 35001), binding, seconds)) / seconds;
    // The close is posted so it runs on the echo's own thread, where it aborts the pending wait
    // and ends bare_loop. The sleep lets that happen before socket, which was declared after echo,
    // is destroyed on this thread.
    asio::post(echo.io, [&] { socket.close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Relayed ChannelData beside the forwarder.
  asio::io_context client_io;
  TurnClient client(client_io, server, relay_at);
  const auto relayed = client.allocate();
  udp::socket peer(client_io, udp::endpoint(kClientIp, 0));
  peer.non_blocking(true);
  // Channel 0x4000 goes in the top 16 bits of the attribute, and the peer's endpoint goes in the
  // peer-address attribute, so ChannelData on that channel is relayed to the peer socket.
  client.exchange(client.request(StunMethod::channel_bind, [&](StunBuilder& b) {
    b.add_u32(stun_attr::kChannelNumber, 0x40000000u).add_xor_address(stun_attr::kXorPeerAddress, peer.local_endpoint());
  }));
  const std::string payload(1200, 'x');
  const std::string channel_data = build_channel_data(0x4000, payload, false);
  // The peer socket, made non-blocking above, is the sink, and the relay sends to it from the
  // relayed address.
  const double relayed_rate =
      static_cast<double>(blast(client_cores[0], client_cores[1], relay_at, channel_data, client.socket, peer, seconds)) / seconds;
  double forwarded_rate = 0;
  {
    Loop forwarder(server_core);
    udp::socket socket(forwarder.io, udp::endpoint(kServerIp, 35002));
    socket.non_blocking(true);
    // The forwarder sends every datagram to the same peer socket, so both throughput figures are
    // counted at one sink.
    asio::co_spawn(forwarder.io, bare_loop(socket, peer.local_endpoint()), asio::detached);
    udp::socket sender(client_io, udp::endpoint(kClientIp, 0));
    // The forwarder gets the bare 1,200-byte payload without the ChannelData header, so both
    // figures count the same payload bytes.
    forwarded_rate = static_cast<double>(blast(client_cores[0], client_cores[1], udp::endpoint(kServerIp, 35002),
                                               payload, sender, peer, seconds)) / seconds;
    asio::post(forwarder.io, [&] { socket.close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Allocations with authentication, one at a time, and what each holds.
  std::vector<std::unique_ptr<TurnClient>> clients;
  clients.reserve(static_cast<std::size_t>(allocations));
  // All clients, together with their credentials and sockets, are created before the first memory
  // reading, so only the allocations themselves fall between the two readings.
  for (int i = 0; i < allocations; ++i) clients.push_back(std::make_unique<TurnClient>(client_io, server, relay_at));
  // Taking the nonce and one allocation before the first reading keeps the server's first-time
  // table growth out of the per-allocation figure.
  clients.front()->allocate();  // the nonce, then one allocation: the tables grown once
  const double before_allocations = resident_mib();
  const auto start = Clock::now();
  int made = 0;
  for (auto& c : clients) {
    c->nonce = clients.front()->nonce;
    // The front client is skipped because it already holds its allocation, so at most allocations
    // - 1 are made; 2,000 clients give at most 1,999.
    if (c.get() != clients.front().get() && c->allocate()) ++made;
  }
  const double allocate_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double after_allocations = resident_mib();

  // The unauthenticated flood: 1,000 sources, 200 Allocates each, no credentials.
  const double before_flood = resident_mib();
  const std::size_t allocations_before_flood = server.allocations()->size();
  {
    std::vector<udp::socket> sources;
    for (int i = 0; i < 1000; ++i) {
      sources.emplace_back(client_io, udp::endpoint(kClientIp, 0));
      sources.back().non_blocking(true);
    }
    // A single unsigned Allocate is built once, so all 200,000 datagrams carry identical bytes and
    // the same transaction id.
    TurnClient signer(client_io, server, relay_at);
    const std::string unsigned_allocate = signer.request(StunMethod::allocate, [](StunBuilder& b) {
      b.add_u32(stun_attr::kRequestedTransport, 17u << 24);
    }, false);
    boost::system::error_code error;
    std::vector<char> sink(2048);
    for (int round = 0; round < 200; ++round) {
      for (auto& source : sources) source.send_to(asio::buffer(unsigned_allocate), relay_at, 0, error);
      // Pauses 500 µs after each round of 1,000 sends, then drains each source's replies until
      // would_block, so their receive buffers do not fill up across the 200 rounds.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      for (auto& source : sources) {
        while (source.receive(asio::buffer(sink), 0, error) > 0 && !error) {
        }
      }
    }
  }
  // Gives the relay 200 ms to work through queued datagrams before the resident size is read
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double after_flood = resident_mib();

  std::printf("TURN relay on core %d, load on cores %d,%d, %d s per figure\n", server_core, client_cores[0],
              client_cores[1], seconds);
  // 50 here means the target is a binding rate of at least half the echo rate.
  ratio("binding answers/s vs UDP echo", binding_rate, echo_rate, 50);
  ratio("relayed 1200 B ChannelData/s vs forwarder", relayed_rate, forwarded_rate, 70);
  // Throughput counts the 1,200 payload bytes per datagram; for example 100,000 datagrams per
  // second give 960 Mbit/s.
  std::printf("  relayed throughput %.0f Mbit/s, forwarder %.0f Mbit/s\n", relayed_rate * 1200 * 8 / 1e6,
              forwarded_rate * 1200 * 8 / 1e6);
  std::printf("  allocations with authentication: %d in %.2f s = %.0f /s (one at a time, one client)\n", made,
              allocate_seconds, made / allocate_seconds);
  // The memory difference is spread over the allocations made; for example 5.0 MiB over 1,999
  // allocations is about 2.56 KiB each.
  std::printf("  resident size %.1f -> %.1f MiB over %d allocations: %.2f KiB each (target < 4 KiB)\n",
              before_allocations, after_allocations, made,
              made > 0 ? (after_allocations - before_allocations) * 1024.0 / made : 0.0);
  std::printf("  unauthenticated flood of 200,000 Allocates: resident size %.1f -> %.1f MiB, allocations %zu -> %zu, "
              "challenged %llu\n",
              before_flood, after_flood, allocations_before_flood, server.allocations()->size(),
              static_cast<unsigned long long>(server.stats()->auth_failures.load()));
  (void)relayed;
  // The 1.5 s sleep gives the relay's loop time to handle the stop before ~Loop stops its
  // io_context and joins the thread.
  server.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  relay_loop.reset();
  return 0;
}
