// The comparison point for relay_load: fan-out through a NATS server, measured the same way.
//
//   nats_fanout [--subscribers N] [--payload BYTES] [--duration SEC] [--warmup SEC]
//               [--window MESSAGES] [IP:PORT]
//
// N subscribers of one subject and one publisher speak the NATS text protocol over plain TCP.
// The publisher stays at most --window messages (default 2048, as relay_load's unpaced
// senders) ahead of the slowest subscriber and writes what it may send in bursts of up to kBurst PUBs. Prints the
// messages delivered per second over all subscribers. One thread per core of the process's CPU
// set, each with an io_context of its own.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::uint64_t g_window = 2048;
constexpr std::uint64_t kBurst = 64;

struct Subscriber {
  explicit Subscriber(asio::io_context& ctx) : socket(ctx) {}
  tcp::socket socket;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> ready{false};
};

std::atomic<bool> g_running{true};

// Reads the server's INFO line; then CONNECT and, for a subscriber, SUB; a PING whose PONG
// tells that the server has it all.
asio::awaitable<bool> handshake(tcp::socket& socket, const tcp::endpoint& server, bool subscribe,
                                std::string& rest) {
  auto [connect_error] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return false;
  socket.set_option(tcp::no_delay(true));
  auto [info_error, info_size] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(rest), "\r\n", asio::as_tuple(asio::use_awaitable));
  if (info_error) co_return false;
  rest.erase(0, info_size);
  std::string hello = R"(CONNECT {"verbose":false,"pedantic":false})" "\r\n";
  if (subscribe) hello += "SUB fanout 1\r\n";
  hello += "PING\r\n";
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return false;
  auto [pong_error, pong_size] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(rest), "PONG\r\n", asio::as_tuple(asio::use_awaitable));
  if (pong_error) co_return false;
  rest.erase(0, pong_size);
  co_return true;
}

// Counts every MSG; answers the server's PINGs.
asio::awaitable<void> subscribe(Subscriber& s, tcp::endpoint server) {
  std::string buffer;
  const bool connected = co_await handshake(s.socket, server, true, buffer);
  if (!connected) {
    fmt::print(stderr, "nats_fanout: a subscriber could not connect\n");
    std::_Exit(1);
  }
  s.ready.store(true);
  std::size_t held = buffer.size();
  buffer.resize(std::max<std::size_t>(held, 256 * 1024));
  for (;;) {
    auto [error, got] = co_await s.socket.async_read_some(asio::buffer(buffer.data() + held, buffer.size() - held),
                                                          asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    held += got;
    std::size_t at = 0;
    std::uint64_t messages = 0;
    for (;;) {
      const std::string_view rest(buffer.data() + at, held - at);
      const auto line_end = rest.find("\r\n");
      if (line_end == std::string_view::npos) break;
      const std::string_view line = rest.substr(0, line_end);
      if (line.starts_with("MSG ")) {
        // MSG <subject> <sid> [reply-to] <bytes>
        const auto space = line.rfind(' ');
        std::size_t bytes = 0;
        std::from_chars(line.data() + space + 1, line.data() + line.size(), bytes);
        const std::size_t whole = line_end + 2 + bytes + 2;
        if (rest.size() < whole) {
          if (buffer.size() < at + whole) buffer.resize(at + whole);
          break;
        }
        ++messages;
        at += whole;
      } else {
        if (line == "PING") {
          auto [pong_error, pong_size] =
              co_await asio::async_write(s.socket, asio::buffer("PONG\r\n", 6), asio::as_tuple(asio::use_awaitable));
          if (pong_error) co_return;
        }
        at += line_end + 2;
      }
    }
    s.received.fetch_add(messages, std::memory_order_relaxed);
    std::memmove(buffer.data(), buffer.data() + at, held - at);
    held -= at;
  }
}

asio::awaitable<void> publish(tcp::socket& socket, tcp::endpoint server, std::size_t payload,
                              const std::vector<std::unique_ptr<Subscriber>>& subscribers,
                              std::atomic<std::uint64_t>& sent) {
  std::string ignored;
  const bool connected = co_await handshake(socket, server, false, ignored);
  if (!connected) {
    fmt::print(stderr, "nats_fanout: the publisher could not connect\n");
    std::_Exit(1);
  }
  const std::string message = fmt::format("PUB fanout {}\r\n{}\r\n", payload, std::string(payload, 'x'));
  std::string burst;
  asio::steady_timer timer(socket.get_executor());
  while (g_running.load(std::memory_order_relaxed)) {
    std::uint64_t slowest = UINT64_MAX;
    for (const auto& s : subscribers) slowest = std::min(slowest, s->received.load(std::memory_order_relaxed));
    const std::uint64_t in_flight = sent.load(std::memory_order_relaxed) - slowest;
    if (in_flight >= g_window) {
      timer.expires_after(std::chrono::microseconds(20));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::uint64_t count = std::min(g_window - in_flight, kBurst);
    burst.clear();
    for (std::uint64_t i = 0; i < count; ++i) burst += message;
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(burst), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    sent.fetch_add(count, std::memory_order_relaxed);
  }
}

unsigned cores_of_this_process() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

double number(const char* text) { return std::strtod(text, nullptr); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t subscribers_count = 100, payload = 64;
  double duration = 10, warmup = 2;
  std::string ip = "127.0.0.1";
  unsigned short port = 4222;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      const auto colon = arg.rfind(':');
      ip = std::string(arg.substr(0, colon));
      port = static_cast<unsigned short>(number(argv[i] + colon + 1));
    } else if (i + 1 < argc && arg == "--subscribers") {
      subscribers_count = static_cast<std::size_t>(number(argv[++i]));
    } else if (i + 1 < argc && arg == "--payload") {
      payload = static_cast<std::size_t>(number(argv[++i]));
    } else if (i + 1 < argc && arg == "--duration") {
      duration = number(argv[++i]);
    } else if (i + 1 < argc && arg == "--window") {
      g_window = static_cast<std::uint64_t>(number(argv[++i]));
    } else if (i + 1 < argc && arg == "--warmup") {
      warmup = number(argv[++i]);
    } else {
      fmt::print(stderr, "usage: nats_fanout [--subscribers N] [--payload BYTES] [--duration SEC] [--warmup SEC]\n"
                         "                   [--window MESSAGES] [IP:PORT]\n");
      return 2;
    }
  }
  const tcp::endpoint server(asio::ip::make_address(ip), port);
  const unsigned threads = cores_of_this_process();
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    guards.emplace_back(contexts.back()->get_executor());
  }
  for (auto& ctx : contexts) workers.emplace_back([&ctx = *ctx] { ctx.run(); });

  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (std::size_t i = 0; i < subscribers_count; ++i) {
    auto& ctx = *contexts[i % threads];
    subscribers.push_back(std::make_unique<Subscriber>(ctx));
    asio::co_spawn(ctx, subscribe(*subscribers.back(), server), asio::detached);
  }
  while (!std::all_of(subscribers.begin(), subscribers.end(), [](const auto& s) { return s->ready.load(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tcp::socket publisher(*contexts[0]);
  std::atomic<std::uint64_t> sent{0};
  asio::co_spawn(*contexts[0], publish(publisher, server, payload, subscribers, sent), asio::detached);

  const auto total = [&] {
    std::uint64_t sum = 0;
    for (const auto& s : subscribers) sum += s->received.load();
    return sum;
  };
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const std::uint64_t before = total();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  const std::uint64_t after = total();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  g_running.store(false);
  fmt::print("subscribers={} payload={} B duration={} s warmup={} s window={} client threads={}\n\n",
             subscribers_count, payload, duration, warmup, g_window, threads);
  fmt::print("| messages published | messages delivered/s |\n|---:|---:|\n| {} | {:.0f} |\n", sent.load(),
             static_cast<double>(after - before) / seconds);
  std::fflush(stdout);
  std::_Exit(0);
}
