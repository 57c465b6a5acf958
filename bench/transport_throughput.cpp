// One sender and one receiver over loopback, each on a core of its own, for every transport of
// the transport record and raw TCP as the anchor:
//
//   transport_throughput [--seconds S] [--sender-core C] [--receiver-core C] [--payloads 1024,65536]
//                        [--modes raw_tcp,tcp_framing,ws,wss,quic]
//
// The sender sends one message of the payload size after the other for S seconds; the rate is
// the payload bytes the receiver got divided by the time until it had all of them. Prints one
// line per mode and payload: "RESULT mode payload MB/s messages/s".
//   raw_tcp      writes of the payload size on a TCP socket, read 256 KiB at a time
//   tcp_framing  TcpSecureTransport to TcpSecureTransport (sealed frames)
//   ws, wss      WebSocketTransport to a Beast WebSocket server (wss: TLS with a test CA)
//   quic         WebTransportTransport to the QUIC test server, which counts what it receives
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "networking/transport_hierarchy/tcp_secure_transport.hpp"
#include "networking/transport_hierarchy/webtransport_transport.hpp"
#include "networking/transport_hierarchy/websocket_transport.hpp"
#include "quic_test_server.hpp"
#include "test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace networking;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Settings {
  std::chrono::seconds duration{10};
  int sender_core = -1;
  int receiver_core = -1;
  std::vector<std::size_t> payloads{1024, 65536};
  std::vector<std::string> modes{"raw_tcp", "tcp_framing", "ws", "wss", "quic"};
};

void pin(int core) {
  if (core < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// One io_context on a thread pinned to `core`.
struct Worker {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  explicit Worker(int core) : thread([this, core] {
    pin(core);
    io.run();
  }) {}
  ~Worker() {
    work.reset();
    io.stop();
    thread.join();
  }
};

TransportMessage message_of(std::size_t payload) {
  TransportMessage message;
  message.id = 1;
  message.payload.assign(payload, 0x5A);
  message.timestamp = platform::RecordTime::now();
  return message;
}

// What one run of a mode gives: the messages sent and the time until the receiver had them.
struct Outcome {
  std::uint64_t messages = 0;
  double seconds = 0;
};

// Waits until `received()` reaches `target` (the receiver runs elsewhere), polling without
// holding up the sender's executor, where the sending side still has bytes to push out.
asio::awaitable<double> wait_for(std::function<std::uint64_t()> received, std::uint64_t target,
                                 Clock::time_point started) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (received() < target && Clock::now() < deadline) {
    timer.expires_after(std::chrono::microseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

template <class Sender>
Outcome drive(const Settings& settings, Sender sender) {
  Worker worker(settings.sender_core);
  return asio::co_spawn(worker.io, sender(), asio::use_future).get();
}

// Sends `message` over `transport` for the run's duration, then waits until the receiver has
// counted `per_message` for every message sent.
asio::awaitable<Outcome> send_for(const Settings& settings, Transport& transport,
                                  const TransportMessage& message,
                                  std::function<std::uint64_t()> received,
                                  std::uint64_t per_message = 1) {
  Outcome out;
  const auto started = Clock::now();
  const auto end = started + settings.duration;
  while (Clock::now() < end) {
    co_await transport.send(message);
    ++out.messages;
  }
  out.seconds = co_await wait_for(std::move(received), out.messages * per_message, started);
  co_return out;
}

// The receiving side: an acceptor on a free port of 127.0.0.1 and a thread on the receiver's
// core that serves one connection with `serve` and counts into `received`.
struct Receiver {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<std::uint64_t> received{0};
  std::thread thread;

  template <class Serve>
  Receiver(int core, Serve serve) {
    thread = std::thread([this, core, serve] {
      pin(core);
      asio::co_spawn(io, serve(*this), asio::detached);
      io.run();
    });
  }
  ~Receiver() { thread.join(); }
  unsigned short port() const { return acceptor.local_endpoint().port(); }
  std::uint64_t count() const { return received.load(std::memory_order_relaxed); }
};

Outcome raw_tcp(const Settings& settings, std::size_t payload) {
  Receiver receiver(settings.receiver_core, [](Receiver& self) -> asio::awaitable<void> {
    auto socket = co_await self.acceptor.async_accept(asio::use_awaitable);
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
      if (ec) co_return;
      self.received.fetch_add(n, std::memory_order_relaxed);
    }
  });
  return drive(settings, [&]() -> asio::awaitable<Outcome> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), receiver.port()},
                                  asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    std::vector<std::uint8_t> data(payload, 0x5A);
    Outcome out;
    const auto started = Clock::now();
    const auto end = started + settings.duration;
    while (Clock::now() < end) {
      co_await asio::async_write(socket, asio::buffer(data), asio::use_awaitable);
      ++out.messages;
    }
    out.seconds = co_await wait_for([&] { return receiver.count(); }, out.messages * payload, started);
    socket.close();
    co_return out;
  });
}

Outcome tcp_framing(const Settings& settings, std::size_t payload) {
  const std::vector<std::uint8_t> key(32, 0x42);
  Receiver receiver(settings.receiver_core, [&](Receiver& self) -> asio::awaitable<void> {
    auto socket = co_await self.acceptor.async_accept(asio::use_awaitable);
    TcpSecureTransport transport(std::move(socket), key);
    while (co_await transport.receive()) self.received.fetch_add(1, std::memory_order_relaxed);
  });
  return drive(settings, [&]() -> asio::awaitable<Outcome> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), receiver.port()},
                                  asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    TcpSecureTransport transport(std::move(socket), key);
    co_return co_await send_for(settings, transport, message_of(payload), [&] { return receiver.count(); });
  });
}

// A Beast WebSocket server that counts the messages of one client.
template <class Stream>
asio::awaitable<void> count_messages(Stream& ws, std::atomic<std::uint64_t>& received) {
  ws.read_message_max(kWebSocketReadMessageMax);
  auto [ec] = co_await ws.async_accept(kNoThrow);
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [read_ec, size] = co_await ws.async_read(buffer, kNoThrow);
    if (read_ec) co_return;
    received.fetch_add(1, std::memory_order_relaxed);
  }
}

Outcome over_websocket(const Settings& settings, std::size_t payload, bool tls) {
  test_support::TestCa ca;
  test_support::TemporaryDirectory directory;
  const auto anchor = ca.write_pem(directory.path());
  const auto leaf = ca.issue({"127.0.0.1"});
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.use_certificate(asio::buffer(leaf.certificate_der), asio::ssl::context::asn1);
  context.use_private_key(asio::buffer(leaf.private_key_der), asio::ssl::context::asn1);

  Receiver receiver(settings.receiver_core, [&](Receiver& self) -> asio::awaitable<void> {
    auto socket = co_await self.acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    if (tls) {
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), context);
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await count_messages(ws, self.received);
    } else {
      websocket::stream<beast::tcp_stream> ws(std::move(socket));
      co_await count_messages(ws, self.received);
    }
  });
  return drive(settings, [&]() -> asio::awaitable<Outcome> {
    TransportOptions options;
    options.trust_anchor_files = {anchor};
    auto url = fmt::format("{}://127.0.0.1:{}/", tls ? "wss" : "ws", receiver.port());
    auto transport = co_await WebSocketTransport::connect(url, options);
    auto out = co_await send_for(settings, *transport, message_of(payload), [&] { return receiver.count(); });
    co_await transport->close();
    co_return out;
  });
}

Outcome over_quic(const Settings& settings, std::size_t payload) {
  test_support::TestCa ca;
  test_support::TemporaryDirectory directory;
  const auto anchor = ca.write_pem(directory.path());
  // The server's thread takes the receiver's core from this one.
  pin(settings.receiver_core);
  test_support::QuicTestServer server({asio::ip::make_address("127.0.0.1"), 0},
                                      ca.issue({"127.0.0.1"}), test_support::QuicTestServer::Mode::count);
  const auto message = message_of(payload);
  const std::uint64_t frame = 4 + message.encoded_size();
  return drive(settings, [&]() -> asio::awaitable<Outcome> {
    TransportOptions options;
    options.trust_anchor_files = {anchor};
    auto transport = co_await WebTransportTransport::connect(
        fmt::format("https://127.0.0.1:{}/", server.address().port()), options);
    auto out = co_await send_for(settings, *transport, message,
                                 [&] { return server.observed().bytes_received; }, frame);
    co_await transport->close();
    co_return out;
  });
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--seconds") {
      settings.duration = std::chrono::seconds(std::stoi(value));
      if (settings.duration.count() < 1) {
        std::fprintf(stderr, "--seconds must be at least 1\n");
        return 2;
      }
    } else if (option == "--sender-core") {
      settings.sender_core = std::stoi(value);
    } else if (option == "--receiver-core") {
      settings.receiver_core = std::stoi(value);
    } else if (option == "--payloads") {
      settings.payloads.clear();
      for (const auto& part : split(value)) settings.payloads.push_back(std::stoul(part));
    } else if (option == "--modes") {
      settings.modes = split(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  pin(settings.receiver_core);
  for (const auto& mode : settings.modes) {
    for (const std::size_t payload : settings.payloads) {
      Outcome outcome;
      if (mode == "raw_tcp") {
        outcome = raw_tcp(settings, payload);
      } else if (mode == "tcp_framing") {
        outcome = tcp_framing(settings, payload);
      } else if (mode == "ws" || mode == "wss") {
        outcome = over_websocket(settings, payload, mode == "wss");
      } else if (mode == "quic") {
        outcome = over_quic(settings, payload);
      } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
      }
      const double rate = static_cast<double>(outcome.messages) / outcome.seconds;
      std::printf("RESULT %s %zu %.1f %.0f\n", mode.c_str(), payload,
                  rate * static_cast<double>(payload) / 1e6, rate);
      std::fflush(stdout);
    }
  }
  return 0;
}
