// Load generator for a running node's Pellart relay: many WebSocket clients in many islands,
// some of them sending, every one of them checking and timing what it receives.
//
//   relay_load [options] [IP:PORT]          (default 127.0.0.1:7081)
//     --islands I            islands to spread the clients over (default 1)
//     --clients-per-island C clients joined to each island (default 100)
//     --senders S            clients that send, spread over the islands (default 1)
//     --rate R               SENDs per second over all senders; 0 = as fast as the slowest
//                            receiver of the island keeps up (default 0)
//     --payload BYTES        size of the text each SEND carries besides its stamp (default 64)
//     --duration SEC         measured seconds (default 10)
//     --warmup SEC           seconds of load before measuring (default 2)
//     --idle N               instead: open N joined connections, send nothing, report memory
//     --tps T                the JOINs ask for T ticks a second (default: the island's own)
//     --node-pid PID         read the node's resident memory from /proc/PID/status
//
// A SEND's args are [0, 0, send time in ns, client id, "payload"]: the node stamps elements 0
// and 1, the receiver takes the send time from element 2 on. Every client checks that the
// island sequence numbers it receives follow each other (a users message in between takes a
// number too), and that it received every SEND sent to its island.
//
// With --rate 0 a sender stays at most kWindow messages ahead of the slowest client of its
// island, so the node's queues stay bounded and what is measured is what the node delivers.
//
// One thread per core of the process's CPU set, each with an io_context of its own; clients
// are dealt round-robin over them.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How far (in messages) a sender of an unpaced run may get ahead of its island's slowest
// client.
constexpr std::uint64_t kWindow = 2048;
// Handshakes in flight at once, per thread.
constexpr std::size_t kConnectBatch = 64;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Latencies in ns, log-linear: 64 sub-buckets per power of two (under 1.6 % error).
class Histogram {
 public:
  static constexpr int kSubBits = 6;
  static constexpr std::size_t kBuckets = (64 - kSubBits + 1) << kSubBits;

  void add(std::uint64_t value) {
    ++counts_[index(value)];
    ++total_;
    max_ = std::max(max_, value);
  }
  void merge(const Histogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    max_ = std::max(max_, other.max_);
  }
  std::uint64_t total() const { return total_; }
  std::uint64_t max() const { return max_; }
  // The upper edge of the bucket holding the q-quantile.
  std::uint64_t quantile(double q) const {
    if (total_ == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(upper(i), max_);
    }
    return max_;
  }

 private:
  static std::size_t index(std::uint64_t v) {
    if (v < (1u << kSubBits)) return static_cast<std::size_t>(v);
    const int msb = 63 - __builtin_clzll(v);
    const int shift = msb - kSubBits;
    return (static_cast<std::size_t>(shift + 1) << kSubBits) +
           static_cast<std::size_t>((v >> shift) & ((1u << kSubBits) - 1));
  }
  static std::uint64_t upper(std::size_t i) {
    if (i < (1u << kSubBits)) return i;
    const std::size_t shift = (i >> kSubBits) - 1;
    const std::uint64_t sub = i & ((1u << kSubBits) - 1);
    return (((std::uint64_t{1} << kSubBits) | sub) + 1) << shift;
  }

  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

struct Options {
  std::size_t islands = 1;
  std::size_t clients_per_island = 100;
  std::size_t senders = 1;
  double rate = 0;
  std::size_t payload = 64;
  double duration = 10;
  double warmup = 2;
  std::size_t idle = 0;
  double tps = 0;  // 0: the JOINs ask for no tick rate
  long node_pid = 0;
  std::string ip = "127.0.0.1";
  unsigned short port = 7081;
};

[[noreturn]] void usage(std::string_view problem) {
  fmt::print(stderr, "relay_load: {}\n", problem);
  fmt::print(stderr,
             "usage: relay_load [--islands I] [--clients-per-island C] [--senders S] [--rate R]\n"
             "                  [--payload BYTES] [--duration SEC] [--warmup SEC] [--idle N] [--tps T]\n"
             "                  [--node-pid PID] [IP:PORT]\n");
  std::exit(2);
}

template <class T>
T number(std::string_view name, const char* text) {
  T value{};
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) usage(fmt::format("bad value for {}: {}", name, s));
  return value;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      const auto colon = arg.rfind(':');
      if (colon == std::string_view::npos) usage("the address is IP:PORT");
      o.ip = std::string(arg.substr(0, colon));
      o.port = number<unsigned short>("the port", argv[i] + colon + 1);
      continue;
    }
    if (i + 1 >= argc) usage(fmt::format("{} needs a value", arg));
    const char* value = argv[++i];
    if (arg == "--islands") o.islands = number<std::size_t>(arg, value);
    else if (arg == "--clients-per-island") o.clients_per_island = number<std::size_t>(arg, value);
    else if (arg == "--senders") o.senders = number<std::size_t>(arg, value);
    else if (arg == "--rate") o.rate = number<double>(arg, value);
    else if (arg == "--payload") o.payload = number<std::size_t>(arg, value);
    else if (arg == "--duration") o.duration = number<double>(arg, value);
    else if (arg == "--warmup") o.warmup = number<double>(arg, value);
    else if (arg == "--idle") o.idle = number<std::size_t>(arg, value);
    else if (arg == "--tps") o.tps = number<double>(arg, value);
    else if (arg == "--node-pid") o.node_pid = number<long>(arg, value);
    else usage(fmt::format("unknown option {}", arg));
  }
  if (o.islands == 0 || (o.idle == 0 && o.clients_per_island == 0)) usage("no clients");
  if (o.idle == 0 && o.senders > o.islands * o.clients_per_island) usage("more senders than clients");
  return o;
}

// The node's VmRSS in KiB, or none without --node-pid.
std::optional<long> node_rss_kib(long pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

unsigned cores_of_this_process() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Wrap-around order of island sequence numbers.
bool seq_after(std::uint32_t seq, std::uint32_t base) { return static_cast<std::int32_t>(seq - base) > 0; }

// What a RECV carries, read straight from its text: {"action":"RECV","args":[t,seq,x,...
struct Recv {
  std::uint32_t seq = 0;
  std::optional<std::uint64_t> sent_ns;  // element 2 when it is a number: a SEND of ours
};

std::optional<Recv> read_recv(std::string_view text) {
  constexpr std::string_view kHead = R"({"action":"RECV","args":[)";
  if (!text.starts_with(kHead)) return std::nullopt;
  std::size_t pos = text.find(',', kHead.size());
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;
  Recv recv;
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), recv.seq);
  if (ec != std::errc() || end == text.data() + text.size() || *end != ',') return std::nullopt;
  ++end;
  std::uint64_t sent = 0;
  auto [end2, ec2] = std::from_chars(end, text.data() + text.size(), sent);
  if (ec2 == std::errc()) recv.sent_ns = sent;
  return recv;
}

// The node's frames, read straight from the socket a large read at a time: the node never
// masks or fragments what it sends, so a frame is a header and its payload. (Beast reads at
// most 1536 bytes per call, which would make this generator slower than the node it loads.)
class ServerFrames {
 public:
  explicit ServerFrames(std::size_t chunk) : chunk_(chunk) {}

  // Reads once and calls `on_text` for every whole text frame; false once the connection ended.
  template <class OnText>
  asio::awaitable<bool> read(tcp::socket& socket, OnText on_text) {
    if (buffer_.size() < held_ + chunk_) buffer_.resize(held_ + chunk_);
    auto [error, got] = co_await socket.async_read_some(asio::buffer(buffer_.data() + held_, buffer_.size() - held_),
                                                        asio::as_tuple(asio::use_awaitable));
    if (error) co_return false;
    held_ += got;
    std::size_t at = 0;
    for (;;) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(buffer_.data()) + at;
      const std::size_t left = held_ - at;
      if (left < 2) break;
      std::size_t header = 2;
      std::uint64_t length = b[1] & 0x7F;
      if (length == 126) {
        header = 4;
        if (left < header) break;
        length = (std::uint64_t{b[2]} << 8) | b[3];
      } else if (length == 127) {
        header = 10;
        if (left < header) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
      }
      if (left - header < length) {
        // A large frame (a SYNC): make room for all of it.
        if (buffer_.size() < at + header + length) buffer_.resize(at + header + length + chunk_);
        break;
      }
      if ((b[0] & 0x0F) == 0x1) on_text(std::string_view(buffer_.data() + at + header, length));
      at += header + static_cast<std::size_t>(length);
    }
    if (at > 0) {
      std::memmove(buffer_.data(), buffer_.data() + at, held_ - at);
      held_ -= at;
    }
    co_return true;
  }

 private:
  const std::size_t chunk_;
  std::vector<char> buffer_;
  std::size_t held_ = 0;
};

struct Island;
struct Worker;

struct Client {
  // `read_chunk`: the most one read takes; small for idle clients, which are many.
  Client(Worker& worker_, Island& island_, std::size_t id_, asio::io_context& ctx, std::size_t read_chunk)
      : worker(worker_), island(island_), id(id_), ws(ctx), frames(read_chunk) {}

  Worker& worker;
  Island& island;
  const std::size_t id;
  websocket::stream<tcp::socket> ws;
  ServerFrames frames;
  bool sender = false;

  // Written by the client's own thread, read by the senders and the summary.
  std::atomic<std::uint64_t> received{0};  // RECVs of SENDs, from the start
  std::uint32_t last_seq = 0;              // the last island seq seen (from the SYNC on)
  std::uint64_t out_of_order = 0;
  std::atomic<bool> synced{false};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> sent{0};      // SENDs written, when a sender
  std::vector<std::string> held_back;      // texts read together with the SYNC
};

struct Island {
  std::string name;
  std::vector<Client*> clients;
  std::atomic<std::uint64_t> sent{0};      // SENDs written to it by all its senders

  std::uint64_t slowest() const {
    std::uint64_t least = UINT64_MAX;
    for (const Client* c : clients) least = std::min(least, c->received.load(std::memory_order_relaxed));
    return least;
  }
};

// Run-wide switches, set by the main thread.
std::atomic<bool> g_measuring{false};
std::atomic<bool> g_sending{false};

struct Worker {
  asio::io_context ctx{1};
  Histogram latency;
  std::uint64_t measured_recvs = 0;
  std::thread thread;
};

// The tick rate every JOIN asks for; 0 asks for none. Set once before any client connects.
double g_tps = 0;

std::string join_text(const Island& island, std::size_t client_id) {
  nlohmann::json args{{"name", island.name}, {"user", fmt::format("u{}", client_id)}};
  if (g_tps > 0) args["ticks"] = {{"tps", g_tps}};
  return nlohmann::json{{"action", "JOIN"}, {"args", std::move(args)}}.dump();
}

// The seq of the last entry of a SYNC's log: the joiner's own users message.
std::optional<std::uint32_t> last_logged_seq(std::string_view sync) {
  const auto message = nlohmann::json::parse(sync, nullptr, false);
  if (!message.is_object() || message.value("action", "") != "SYNC") return std::nullopt;
  const auto& log = message["args"]["messages"];
  if (!log.is_array() || log.empty()) return std::nullopt;
  const auto& last = log.back();
  if (!last.is_array() || last.size() < 2 || !last[1].is_number_unsigned()) return std::nullopt;
  return last[1].get<std::uint32_t>();
}

struct Endpoint {
  tcp::endpoint address;
  std::string host;
};

// Connects, upgrades and JOINs; completes once the SYNC has arrived.
asio::awaitable<bool> connect_and_join(Client& c, const Endpoint& node) {
  auto [connect_error] = co_await c.ws.next_layer().async_connect(node.address, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return false;
  c.ws.next_layer().set_option(tcp::no_delay(true));
  c.ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  auto [handshake_error] = co_await c.ws.async_handshake(node.host, "/ws", asio::as_tuple(asio::use_awaitable));
  if (handshake_error) co_return false;
  c.ws.text(true);
  auto [write_error, written] = co_await c.ws.async_write(asio::buffer(join_text(c.island, c.id)),
                                                          asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return false;
  // The SYNC is the first text that comes; the connection's reads go on in receive().
  std::optional<std::uint32_t> seq;
  bool synced = false;
  while (!synced) {
    const bool open = co_await c.frames.read(c.ws.next_layer(), [&](std::string_view text) {
      if (!synced && text.starts_with(R"({"action":"SYNC")")) {
        seq = last_logged_seq(text);
        synced = true;
      } else if (synced) {
        c.held_back.emplace_back(text);
      }
    });
    if (!open) co_return false;
  }
  if (!seq) co_return false;
  c.last_seq = *seq;
  c.synced.store(true);
  co_return true;
}

void take_text(Client& c, std::string_view text, std::uint64_t arrived) {
  const auto recv = read_recv(text);
  if (!recv) return;
  if (recv->seq != c.last_seq + 1 && !seq_after(recv->seq, c.last_seq)) ++c.out_of_order;
  if (seq_after(recv->seq, c.last_seq)) c.last_seq = recv->seq;
  if (!recv->sent_ns) return;
  c.received.fetch_add(1, std::memory_order_relaxed);
  if (g_measuring.load(std::memory_order_relaxed)) {
    ++c.worker.measured_recvs;
    c.worker.latency.add(arrived > *recv->sent_ns ? arrived - *recv->sent_ns : 0);
  }
}

// Reads until the connection ends: checks the order of every RECV and times those of SENDs.
asio::awaitable<void> receive(Client& c) {
  for (const std::string& text : c.held_back) take_text(c, text, now_ns());
  c.held_back.clear();
  for (;;) {
    std::uint64_t arrived = 0;
    const bool open = co_await c.frames.read(c.ws.next_layer(), [&](std::string_view text) {
      if (arrived == 0) arrived = now_ns();  // one clock reading per read
      take_text(c, text, arrived);
    });
    if (!open) {
      if (g_sending.load(std::memory_order_relaxed)) c.failed.store(true);
      co_return;
    }
  }
}

// Appends one SEND as a client frame: masked (RFC 6455 requires it of clients; the key need
// not be secret here).
void append_send(std::string& out, std::uint64_t sent_ns, std::size_t client_id, const std::string& payload) {
  const std::string text = fmt::format(R"({{"action":"SEND","args":[0,0,{},{},"{}"]}})", sent_ns, client_id, payload);
  out += static_cast<char>(0x81);
  if (text.size() < 126) {
    out += static_cast<char>(0x80 | text.size());
  } else if (text.size() <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(text.size() >> 8);
    out += static_cast<char>(text.size() & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  }
  const char key[4] = {static_cast<char>(sent_ns), static_cast<char>(sent_ns >> 8), static_cast<char>(client_id), 0x5A};
  out.append(key, 4);
  for (std::size_t i = 0; i < text.size(); ++i) out += static_cast<char>(text[i] ^ key[i % 4]);
}

// SENDs written together when several are due at once.
constexpr std::uint64_t kBurst = 64;

// Sends at `rate` per second (0: as fast as the island's slowest client allows) while sending
// is on; whatever is due at once goes out in one write. A paced sender begins `phase` (a
// fraction of its interval) late, so that the senders of a run are spread over the interval
// instead of all sending at the same instants.
asio::awaitable<void> send(Client& c, double rate, double phase, std::string payload) {
  asio::steady_timer timer(c.ws.get_executor());
  const auto start = Clock::now() + std::chrono::nanoseconds(
                                        rate > 0 ? static_cast<std::int64_t>(phase / rate * 1e9) : 0);
  std::uint64_t sent = 0;
  std::string frames;
  while (g_sending.load(std::memory_order_relaxed)) {
    std::uint64_t now_due = 0;
    if (rate > 0) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const auto due = elapsed > 0 ? static_cast<std::uint64_t>(elapsed * rate) : std::uint64_t{0};
      if (sent >= due) {
        timer.expires_at(start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                     static_cast<double>(sent + 1) / rate * 1e9)));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      now_due = due - sent;
    } else {
      const std::uint64_t in_flight = c.island.sent.load(std::memory_order_relaxed) - c.island.slowest();
      if (in_flight >= kWindow) {
        timer.expires_after(std::chrono::microseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      now_due = kWindow - in_flight;
    }
    const std::uint64_t count = std::min(now_due, kBurst);
    frames.clear();
    const std::uint64_t stamp = now_ns();
    for (std::uint64_t i = 0; i < count; ++i) append_send(frames, stamp, c.id, payload);
    auto [error, written] = co_await asio::async_write(c.ws.next_layer(), asio::buffer(frames),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) {
      c.failed.store(true);
      co_return;
    }
    sent += count;
    c.sent.store(sent, std::memory_order_relaxed);
    c.island.sent.fetch_add(count, std::memory_order_relaxed);
  }
}

void sleep_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Connects `clients` on their threads, kConnectBatch at a time per thread; false when any
// failed.
bool connect_all(std::vector<std::unique_ptr<Worker>>& workers, std::vector<std::unique_ptr<Client>>& clients,
                 const Endpoint& node) {
  std::atomic<std::size_t> done{0}, failed{0};
  for (std::size_t w = 0; w < workers.size(); ++w) {
    asio::co_spawn(
        workers[w]->ctx,
        [&, w]() -> asio::awaitable<void> {
          // Clients w, w + W, w + 2W, ... belong to worker w; joined a batch at a time.
          std::vector<Client*> mine;
          for (std::size_t i = w; i < clients.size(); i += workers.size()) mine.push_back(clients[i].get());
          std::size_t next = 0;
          auto running = std::make_shared<std::atomic<std::size_t>>(0);
          asio::steady_timer pause(co_await asio::this_coro::executor);
          while (next < mine.size() || running->load() > 0) {
            while (next < mine.size() && running->load() < kConnectBatch) {
              Client* c = mine[next++];
              running->fetch_add(1);
              asio::co_spawn(
                  workers[w]->ctx,
                  [c, &node, &done, &failed, running]() -> asio::awaitable<void> {
                    const bool ok = co_await connect_and_join(*c, node);
                    if (ok) {
                      asio::co_spawn(c->ws.get_executor(), receive(*c), asio::detached);
                    } else {
                      failed.fetch_add(1);
                    }
                    done.fetch_add(1);
                    running->fetch_sub(1);
                  },
                  asio::detached);
            }
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          }
        },
        asio::detached);
  }
  while (done.load() < clients.size()) sleep_for(0.01);
  return failed.load() == 0;
}

std::string kib(std::optional<long> value) {
  return value ? fmt::format("{} KiB", *value) : std::string("-");
}

std::string ms(std::uint64_t ns) { return fmt::format("{:.3f} ms", static_cast<double>(ns) / 1e6); }

// Waits until the RSS has not moved for a second.
std::optional<long> settled_rss(long pid) {
  auto last = node_rss_kib(pid);
  if (!last) return last;
  for (;;) {
    sleep_for(1);
    auto now = node_rss_kib(pid);
    if (now == last) return now;
    last = now;
  }
}

int run(const Options& o) {
  g_tps = o.tps;
  const unsigned threads = cores_of_this_process();
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
  auto guards = std::vector<asio::executor_work_guard<asio::io_context::executor_type>>();
  for (auto& w : workers) {
    guards.emplace_back(w->ctx.get_executor());
    w->thread = std::thread([&ctx = w->ctx] { ctx.run(); });
  }

  Endpoint node{tcp::endpoint(asio::ip::make_address(o.ip), o.port), fmt::format("{}:{}", o.ip, o.port)};
  const std::size_t total = o.idle ? o.idle : o.islands * o.clients_per_island;
  std::vector<Island> islands(o.islands);
  for (std::size_t i = 0; i < o.islands; ++i) islands[i].name = fmt::format("load-{}", i);
  std::vector<std::unique_ptr<Client>> clients;
  clients.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    Island& island = islands[i % o.islands];
    clients.push_back(std::make_unique<Client>(*workers[i % threads], island, i, workers[i % threads]->ctx,
                                               o.idle ? 4096 : 64 * 1024));
    island.clients.push_back(clients.back().get());
  }

  const auto rss_before = settled_rss(o.node_pid);
  const auto connect_start = Clock::now();
  const bool connected = connect_all(workers, clients, node);
  const double connect_seconds = std::chrono::duration<double>(Clock::now() - connect_start).count();
  if (!connected) {
    fmt::print(stderr, "relay_load: not every client could connect and join\n");
    std::_Exit(1);
  }

  if (o.idle) {
    const auto rss_after = settled_rss(o.node_pid);
    const std::string per =
        rss_before && rss_after
            ? fmt::format("{:.1f} KiB", static_cast<double>(*rss_after - *rss_before) / static_cast<double>(o.idle))
            : "-";
    fmt::print("| joined idle connections | islands | joined in | node RSS before | node RSS after | RSS per connection |\n"
               "|---:|---:|---:|---:|---:|---:|\n"
               "| {} | {} | {:.1f} s | {} | {} | {} |\n",
               o.idle, o.islands, connect_seconds, kib(rss_before), kib(rss_after), per);
    std::fflush(stdout);
    std::_Exit(0);
  }

  // Senders: the first clients of each island in turn.
  const std::string payload(o.payload, 'x');
  const double rate_each = o.rate / static_cast<double>(std::max<std::size_t>(o.senders, 1));
  g_sending.store(true);
  for (std::size_t s = 0; s < o.senders; ++s) {
    Client& c = *islands[s % o.islands].clients[s / o.islands];
    c.sender = true;
    asio::co_spawn(c.ws.get_executor(), send(c, rate_each, static_cast<double>(s) / static_cast<double>(o.senders), payload),
                   asio::detached);
  }
  sleep_for(o.warmup);
  g_measuring.store(true);
  const auto measure_start = Clock::now();
  sleep_for(o.duration);
  g_measuring.store(false);
  const double measured = std::chrono::duration<double>(Clock::now() - measure_start).count();
  g_sending.store(false);

  // Let every RECV still on its way arrive; what has not after that is missing.
  std::uint64_t sent_total = 0;
  for (const Island& island : islands) sent_total += island.sent.load();
  const auto drain_deadline = Clock::now() + std::chrono::seconds(10);
  auto outstanding = [&] {
    std::uint64_t missing = 0;
    for (const Island& island : islands) {
      const std::uint64_t sent = island.sent.load();
      for (const Client* c : island.clients) {
        const std::uint64_t got = c->received.load();
        if (got < sent) missing += sent - got;
      }
    }
    return missing;
  };
  sleep_for(0.05);  // senders finish the write in progress
  while (outstanding() > 0 && Clock::now() < drain_deadline) sleep_for(0.01);
  std::uint64_t sent_after = 0;
  for (const Island& island : islands) sent_after += island.sent.load();
  sent_total = sent_after;
  const std::uint64_t missing = outstanding();
  const auto rss_after = node_rss_kib(o.node_pid);

  // A late joiner of the first island: how long its SYNC of the log takes.
  auto late = std::make_unique<Client>(*workers[0], islands[0], total, workers[0]->ctx, 64 * 1024);
  std::atomic<bool> late_done{false};
  std::atomic<std::uint64_t> late_ns{0};
  std::size_t late_entries = 0;
  asio::co_spawn(
      workers[0]->ctx,
      [&]() -> asio::awaitable<void> {
        auto [e] = co_await late->ws.next_layer().async_connect(node.address, asio::as_tuple(asio::use_awaitable));
        if (!e) {
          late->ws.next_layer().set_option(tcp::no_delay(true));
          auto [h] = co_await late->ws.async_handshake(node.host, "/ws", asio::as_tuple(asio::use_awaitable));
          if (!h) {
            const std::string text = join_text(islands[0], total);
            const std::uint64_t start = now_ns();
            auto [w, n] = co_await late->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            bool synced = false;
            while (!w && !synced) {
              const bool open = co_await late->frames.read(late->ws.next_layer(), [&](std::string_view got) {
                if (synced || !got.starts_with(R"({"action":"SYNC")")) return;
                late_ns.store(now_ns() - start);
                synced = true;
                const auto sync = nlohmann::json::parse(got, nullptr, false);
                if (sync.is_object()) late_entries = sync["args"]["messages"].size();
              });
              if (!open) break;
            }
          }
        }
        late_done.store(true);
      },
      asio::detached);
  while (!late_done.load()) sleep_for(0.001);

  Histogram latency;
  std::uint64_t recvs = 0;
  for (auto& w : workers) {
    asio::post(w->ctx, [] {});
  }
  sleep_for(0.05);
  for (auto& w : workers) {
    latency.merge(w->latency);
    recvs += w->measured_recvs;
  }
  std::uint64_t out_of_order = 0, failed = 0;
  for (const auto& c : clients) {
    out_of_order += c->out_of_order;
    failed += c->failed.load() ? 1 : 0;
  }

  fmt::print("islands={} clients/island={} senders={} rate={} payload={} B duration={} s warmup={} s "
             "generator threads={}\n\n",
             o.islands, o.clients_per_island, o.senders, o.rate > 0 ? fmt::format("{}/s", o.rate) : "max",
             o.payload, o.duration, o.warmup, threads);
  fmt::print("| SENDs sent | RECVs delivered/s | p50 | p99 | p99.9 | max | missing | out of order | "
             "late JOIN to SYNC | node RSS before | node RSS after |\n"
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  fmt::print("| {} | {:.0f} | {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", sent_total,
             static_cast<double>(recvs) / measured, ms(latency.quantile(0.5)), ms(latency.quantile(0.99)),
             ms(latency.quantile(0.999)), ms(latency.max()), missing, out_of_order,
             late_ns.load() ? fmt::format("{} ({} entries)", ms(late_ns.load()), late_entries) : std::string("-"), kib(rss_before), kib(rss_after));
  if (failed) fmt::print("{} connections failed during the run\n", failed);
  std::fflush(stdout);
  // The connections go with the process; the node sees them all end at once.
  std::_Exit(missing == 0 && out_of_order == 0 && failed == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  return run(options);
}
