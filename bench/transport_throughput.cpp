// One sender and one receiver over loopback, each on a core of its own, for every transport of
// the transport record and raw TCP as the anchor:
//
//   transport_throughput [--seconds S] [--sender-core C] [--receiver-core C] [--payloads 1024,65536]
//                        [--modes raw_tcp,tcp_framing,ws,wss,quic,webrtc,webrtc_bare,webrtc_stall]
//
// The sender sends one message of the payload size after the other for S seconds; the rate is
// the payload bytes the receiver got divided by the time until it had all of them. Prints one
// line per mode and payload: "RESULT mode payload MB/s messages/s".
//   raw_tcp      writes of the payload size on a TCP socket, read 256 KiB at a time
//   tcp_framing  TcpSecureTransport to TcpSecureTransport (sealed frames)
//   ws, wss      WebSocketTransport to a Beast WebSocket server (wss: TLS with a test CA)
//   quic         WebTransportTransport to the QUIC test server, which counts what it receives
//   webrtc       WebRTCTransport (connect_webrtc) to a webrtcbin answerer that counts the messages
//                of its data channel
//   webrtc_bare  the same channel without the transport: one encoded message handed to
//                webrtcbin's send_data_full again and again, under the same buffer rule
//   webrtc_stall WebRTCTransport to a WebRTCTransport that never receives, for at most 10 s:
//                what went out and how much the process grew until sending stalled
//                ("STALL payload messages bytes rss_growth_kib stalled|still-sending")
// The WebRTC modes run the whole program in a private network namespace with a veth pair
// (libnice gathers no loopback addresses), so that every mode of a run sees the same network.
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

#include <condition_variable>
#include <fstream>
#include <mutex>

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

#include "networking/transport_hierarchy/gstreamer_webrtc.hpp"
#include "networking/transport_hierarchy/tcp_secure_transport.hpp"
#include "networking/transport_hierarchy/webrtc_connect.hpp"
#include "networking/transport_hierarchy/webrtc_receive_gate.hpp"
#include "networking/transport_hierarchy/webrtc_stack.hpp"
#include "networking/transport_hierarchy/webrtc_transport.hpp"
#include "networking/transport_hierarchy/websocket_transport.hpp"
#include "networking/transport_hierarchy/webtransport_transport.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "test_ca.hpp"
#include "transport_hierarchy/quic_test_server.hpp"
#include "transport_hierarchy/webrtc_test_support.hpp"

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
  networking::test_support::TestCa ca;
  networking::test_support::TemporaryDirectory directory;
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
  networking::test_support::TestCa ca;
  networking::test_support::TemporaryDirectory directory;
  const auto anchor = ca.write_pem(directory.path());
  // The server's thread takes the receiver's core from this one.
  pin(settings.receiver_core);
  using networking::test_support::QuicTestServer;
  QuicTestServer server({asio::ip::make_address("127.0.0.1"), 0}, ca.issue({"127.0.0.1"}),
                        QuicTestServer::Mode::count);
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

// A webrtcbin answerer behind POST /signal on 198.18.0.2 that takes every data channel an
// offer opens: it counts their messages, or when wrapping holds each in a WebRTCTransport that
// nobody receives from. One for the whole program: its server serves until the program ends.
class Answerer {
 public:
  static Answerer& get() {
    static auto* runtime = new platform::Runtime(2);
    static auto* answerer = new Answerer(*runtime);
    return *answerer;
  }

  platform::Runtime& runtime() { return runtime_; }

  // Drops the peer connections of the last mode and sets what the next one's channels do.
  void reset(bool wrap) {
    WebRTCStack::shared().call([this] {
      std::lock_guard guard(mutex_);
      wrapped_.clear();
      for (const auto& bin : bins_) WebRTCStack::stop(bin);
      bins_.clear();
    });
    wrap_ = wrap;
    messages_ = 0;
  }

  std::string url() const {
    return fmt::format("http://198.18.0.2:{}/signal", server_.local_endpoint().port());
  }
  std::uint64_t count() const { return messages_.load(std::memory_order_relaxed); }

 private:
  platform::HttpServer bind() {
    platform::Router router;
    router.route(beast::http::verb::post, "/signal",
                 [this](platform::Request request) { return answer(std::move(request)); });
    return platform::HttpServer::bind({asio::ip::make_address("198.18.0.2"), 0}, std::move(router));
  }

  static void on_message(GstWebRTCDataChannel*, GBytes*, gpointer self) {
    static_cast<Answerer*>(self)->messages_.fetch_add(1, std::memory_order_relaxed);
  }

  static void on_data_channel(GstElement* webrtc, GstWebRTCDataChannel* channel, gpointer data) {
    auto* self = static_cast<Answerer*>(data);
    if (self->wrap_) {
      std::lock_guard guard(self->mutex_);
      self->wrapped_.push_back(std::make_unique<WebRTCTransport>(
          GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)), nullptr, receive_gate_of(webrtc)));
    } else {
      g_signal_connect(channel, "on-message-data", G_CALLBACK(&on_message), self);
    }
  }

  asio::awaitable<platform::Response> answer(platform::Request request) {
    const auto body = platform::parse_json(request.body);
    auto offer = SessionDescription::offer((*body)["sdp"].get<std::string>());
    using Made = std::variant<WebRTCBin, std::string>;
    auto& stack = WebRTCStack::shared();
    Made made = co_await resume_with<Made>([&](std::function<void(Made)> resume) {
      stack.invoke([&stack, this, resume = std::move(resume)] {
        auto bin = stack.make_webrtcbin({});
        if (auto* ready = std::get_if<WebRTCBin>(&bin)) {
          g_signal_connect(ready->webrtc, "on-data-channel", G_CALLBACK(&on_data_channel), this);
          WebRTCStack::start(*ready);
          std::lock_guard guard(mutex_);
          bins_.push_back(*ready);
        }
        resume(std::move(bin));
      });
    });
    GstElement* webrtc = std::get<WebRTCBin>(made).webrtc;
    co_await webrtcbin::set_remote_description(webrtc, std::get<SessionDescription>(offer));
    auto created = co_await webrtcbin::create_answer(webrtc);
    const auto& description = std::get<SessionDescription>(created);
    co_await webrtcbin::set_local_description(webrtc, description);
    std::string out = R"({"success":true,"sdp":)";
    platform::write_json_string(out, description.text());
    out += R"(,"ice_candidates":[],"error":null})";
    co_return platform::Response::json(std::move(out));
  }

  explicit Answerer(platform::Runtime& runtime) : runtime_(runtime), server_(bind()) {
    asio::co_spawn(runtime_.executor(), server_.serve(), asio::detached);
  }

  platform::Runtime& runtime_;
  std::atomic<bool> wrap_ = false;
  std::atomic<std::uint64_t> messages_{0};
  std::mutex mutex_;
  std::vector<WebRTCBin> bins_;
  std::vector<std::unique_ptr<WebRTCTransport>> wrapped_;
  platform::HttpServer server_;
};

// Our transport to a fresh answerer, once its channel is open.
std::unique_ptr<WebRTCTransport> webrtc_pair(bool wrap) {
  auto& answerer = Answerer::get();
  answerer.reset(wrap);
  return answerer.runtime().block_on(connect_webrtc(answerer.url(), TransportOptions{}));
}

Outcome over_webrtc(const Settings& settings, std::size_t payload) {
  auto& answerer = Answerer::get();
  auto& runtime = answerer.runtime();
  auto transport = webrtc_pair(false);
  auto out = drive(settings, [&]() -> asio::awaitable<Outcome> {
    co_return co_await send_for(settings, *transport, message_of(payload), [&] { return answerer.count(); });
  });
  runtime.block_on(transport->close());
  return out;
}

// webrtcbin alone: the encoding made once, each send waits while the channel holds more than
// kWebRTCSendBufferLimit, as the transport's send does.
Outcome over_bare_webrtc(const Settings& settings, std::size_t payload) {
  auto& answerer = Answerer::get();
  auto& runtime = answerer.runtime();
  auto transport = webrtc_pair(false);
  GstWebRTCDataChannel* channel = transport->channel();
  struct Room {
    std::mutex mutex;
    std::condition_variable changed;
  } room;
  // Without the mutex: webrtcbin may hold the channel's lock while it reports, and the sender
  // reads the amount under the mutex. A wake-up lost to that race costs at most 1 ms.
  auto wake = +[](GstWebRTCDataChannel*, gpointer data) {
    static_cast<Room*>(data)->changed.notify_all();
  };
  // The reports the transport's send waits for: the low mark, and the amount's own changes.
  auto changed = +[](GObject*, GParamSpec*, gpointer data) {
    static_cast<Room*>(data)->changed.notify_all();
  };
  const gulong handlers[] = {
      g_signal_connect(channel, "on-buffered-amount-low", G_CALLBACK(wake), &room),
      g_signal_connect(channel, "notify::buffered-amount", G_CALLBACK(changed), &room),
  };
  const auto encoded = message_of(payload).encode();
  GBytes* bytes = g_bytes_new(encoded.data(), encoded.size());
  auto buffered = [channel] {
    guint64 amount = 0;
    g_object_get(channel, "buffered-amount", &amount, nullptr);
    return amount;
  };
  Outcome out;
  const auto started = Clock::now();
  const auto end = started + settings.duration;
  std::thread sender([&] {
    pin(settings.sender_core);
    while (Clock::now() < end) {
      if (buffered() > kWebRTCSendBufferLimit) {
        std::unique_lock guard(room.mutex);
        // The low report can come between the check and the wait: look again now and then.
        room.changed.wait_for(guard, std::chrono::milliseconds(1),
                              [&] { return buffered() <= kWebRTCSendBufferLimit; });
        continue;
      }
      gst_webrtc_data_channel_send_data_full(channel, bytes, nullptr);
      ++out.messages;
    }
  });
  sender.join();
  while (answerer.count() < out.messages && Clock::now() < end + std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (const gulong handler : handlers) g_signal_handler_disconnect(channel, handler);
  g_bytes_unref(bytes);
  runtime.block_on(transport->close());
  return out;
}

std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Sends until a send has not come back for 2 s (the receiving transport's queue is full and its
// handler holds up the stack), then reports what went out and how much the process grew.
void stall_webrtc(std::size_t payload) {
  auto transport = webrtc_pair(true);
  const auto message = message_of(payload);
  const std::uint64_t before = resident_kib();
  std::atomic<std::uint64_t> sent{0};
  Worker worker(-1);
  auto sending = asio::co_spawn(worker.io, [&]() -> asio::awaitable<void> {
    try {
      for (;;) {
        co_await transport->send(message);
        sent.fetch_add(1, std::memory_order_relaxed);
      }
    } catch (const TransportError&) {
      // the channel closed under the waiting send: the end of the measurement
    }
  }, asio::use_future);
  std::uint64_t seen = 0;
  const auto started = Clock::now();
  auto last_change = started;
  auto last_report = started;
  // At most 10 s: a stack that buffers without bound never stalls.
  while (Clock::now() - last_change < std::chrono::seconds(2) &&
         Clock::now() - started < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (const auto now = sent.load(); now != seen) {
      seen = now;
      last_change = Clock::now();
    }
    if (Clock::now() - last_report >= std::chrono::seconds(1)) {
      last_report = Clock::now();
      std::fprintf(stderr, "stall: %llu sent, %llu KiB resident\n",
                   static_cast<unsigned long long>(seen),
                   static_cast<unsigned long long>(resident_kib()));
    }
  }
  const bool stalled = Clock::now() - last_change >= std::chrono::seconds(2);
  const std::uint64_t grown = resident_kib() - std::min(before, resident_kib());
  std::printf("STALL %zu %llu %llu %llu %s\n", payload, static_cast<unsigned long long>(seen),
              static_cast<unsigned long long>(seen * message.encoded_size()),
              static_cast<unsigned long long>(grown), stalled ? "stalled" : "still-sending");
  std::fflush(stdout);
  // Closing ours wakes the waiting send (the channel is no longer open); dropping the other
  // side's transport then releases the handler that waits for room.
  gst_webrtc_data_channel_close(transport->channel());
  sending.get();
  Answerer::get().reset(false);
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
  for (const auto& mode : settings.modes) {
    if (mode.rfind("webrtc", 0) != 0) continue;
    if (const auto& why = networking::test_support::enter_private_network()) {
      std::fprintf(stderr, "the WebRTC modes need a private network: %s\n", why->c_str());
      return 1;
    }
    break;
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
      } else if (mode == "webrtc") {
        outcome = over_webrtc(settings, payload);
      } else if (mode == "webrtc_bare") {
        outcome = over_bare_webrtc(settings, payload);
      } else if (mode == "webrtc_stall") {
        stall_webrtc(payload);
        continue;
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
