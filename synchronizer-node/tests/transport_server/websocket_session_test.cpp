#include "synchronizer_node/transport_server/websocket_session.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "../pellart_compat/pellart_test_support.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support/captured_log.hpp"

namespace synchronizer_node::transport_server {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Client = websocket::stream<tcp::socket>;

// What every session shares, made and dropped inside the runtime, so that the task that
// waits on the session manager's broadcast ends with it.
struct Shared {
  std::shared_ptr<ConnectionRegistry> connections = ConnectionRegistry::create();
  std::shared_ptr<UpdateWakeups> updates =
      UpdateWakeups::start(std::make_shared<node::SimpleSessionManager>());
  std::shared_ptr<pellart_compat::PellartIslandRegistry> islands =
      std::make_shared<pellart_compat::PellartIslandRegistry>();

  std::shared_ptr<const SessionContext> context(WebSocketSettings settings,
                                                std::string validator_url = "") const {
    return std::make_shared<const SessionContext>(
        SessionContext{{islands, std::move(validator_url), "test"}, connections, updates, settings});
  }
};

// Serves the next `count` connections on `acceptor`, each with its own session task.
asio::awaitable<void> accept_sessions(std::shared_ptr<tcp::acceptor> acceptor, int count,
                                      Shared shared, WebSocketSettings settings,
                                      std::string validator_url = "") {
  for (int i = 0; i < count; ++i) {
    tcp::endpoint peer;
    auto lane = std::make_shared<ConnectionLane>(platform::new_strand(acceptor->get_executor()));
    tcp::socket socket = co_await acceptor->async_accept(lane->strand(), peer, asio::use_awaitable);
    platform::spawn(lane->strand(), websocket_session_task(std::move(socket), peer,
                                                           shared.context(settings, validator_url), lane));
  }
}

std::shared_ptr<tcp::acceptor> listen(const char* ip) {
  return std::make_shared<tcp::acceptor>(platform::worker_executor(),
                                         tcp::endpoint(asio::ip::make_address(ip), 0));
}

std::string local_text(const tcp::socket& socket) {
  const tcp::endpoint local = socket.local_endpoint();
  return fmt::format("{}:{}", local.address().to_string(), local.port());
}

asio::awaitable<std::unique_ptr<Client>> connect_client(tcp::endpoint node,
                                                        int receive_buffer = 0) {
  auto client = std::make_unique<Client>(co_await asio::this_coro::executor);
  client->next_layer().open(tcp::v4());
  if (receive_buffer) {
    client->next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  }
  co_await client->next_layer().async_connect(node, asio::use_awaitable);
  co_await client->async_handshake("node", "/", asio::use_awaitable);
  client->read_message_max(0);
  co_return client;
}

asio::awaitable<platform::Json> read_json(Client& client) {
  boost::beast::flat_buffer buffer;
  co_await client.async_read(buffer, asio::use_awaitable);
  co_return platform::parse_json(boost::beast::buffers_to_string(buffer.data())).value();
}

// The next message with this action, passing over TICKs and others.
asio::awaitable<platform::Json> read_action(Client& client, std::string_view action) {
  for (;;) {
    platform::Json message = co_await read_json(client);
    if (message.value("action", "") == action) co_return message;
  }
}

asio::awaitable<std::size_t> island_clients(const Shared& shared, const std::string& key) {
  const auto island = shared.islands->get(key);
  if (!island) co_return 0;
  auto guard = co_await island->write();
  co_return guard->clients.size();
}

// The number of records in the connection registry once it is `expected`, or after 10 s. A
// record goes as its session ends, just after the session's last log line.
asio::awaitable<std::size_t> registry_size(const Shared& shared, std::size_t expected) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (shared.connections->size() != expected && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(1ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return shared.connections->size();
}

// How many messages logged so far are exactly `message`.
std::size_t logged_count(const platform::log::CapturedLog& log, const std::string& message) {
  const auto messages = log.messages();
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// Closes the client's socket and waits until its session has ended.
void hang_up(std::unique_ptr<Client> client, const platform::log::CapturedLog& log) {
  const std::string closed = "WebSocket connection closed for " + local_text(client->next_layer());
  client->next_layer().close();
  EXPECT_TRUE(log.wait_for_message(closed, 10s)) << closed;
}

// After another client's connection has ended: the island and the connection registry hold
// only `survivor`, which then hangs up.
asio::awaitable<void> expect_sole_survivor(const Shared& shared, const std::string& key,
                                           std::unique_ptr<Client> survivor,
                                           const platform::log::CapturedLog& log) {
  const std::size_t in_island = co_await island_clients(shared, key);
  EXPECT_EQ(in_island, 1u);
  const std::size_t recorded = co_await registry_size(shared, 1);
  EXPECT_EQ(recorded, 1u);
  hang_up(std::move(survivor), log);
}

// Fails the test with the log so far when a body is still running after a minute: a hang (a
// session that never ends, an answer that never comes) shows there rather than at the test
// driver's limit.
class Watchdog {
 public:
  explicit Watchdog(const platform::log::CapturedLog& log)
      : thread_([this, &log] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, 60s, [this] { return finished_; })) return;
          std::fprintf(stderr, "the test did not finish within 60 s; its log so far:\n");
          for (const std::string& line : log.lines()) std::fprintf(stderr, "%s\n", line.c_str());
          std::abort();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  std::thread thread_;  // last: it starts once the members it reads are made
};

// Runs `body` on a runtime of its own with the log captured.
void run_logged(asio::awaitable<void> (*body)(const platform::log::CapturedLog&)) {
  platform::log::CapturedLog log("info");
  Watchdog watchdog(log);
  platform::Runtime runtime(2);
  runtime.block_on(body(log));
}

std::uint32_t seq_of(const platform::Json& entry) { return entry.at(1).get<std::uint32_t>(); }

asio::awaitable<void> stalled_handshakes(const platform::log::CapturedLog& log) {
  Shared shared;
  auto acceptor = listen("127.0.0.94");
  const std::vector<std::string> sent = {"", "GET / HTTP/1.1\r\nHost: node\r\nUpgrade: websocket\r\n"};
  platform::spawn(accept_sessions(acceptor, static_cast<int>(sent.size()), shared,
                                  {.handshake_timeout = 200ms}));
  for (const std::string& bytes : sent) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(acceptor->local_endpoint(), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    char byte;
    auto [error, size] = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                         asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(error, asio::error::eof) << "the node closes the connection";
  }
  // The client sees the close before the session task logs why; wait for both lines.
  const std::string failure = "Synchronizer WebSocket handshake failed: The socket was closed due to a timeout";
  const auto count_failures = [&] {
    const auto messages = log.messages();
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), failure));
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       count_failures() < sent.size() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(count_failures(), sent.size());
  for (const std::string& message : log.messages()) {
    EXPECT_EQ(message.find("added to connections"), std::string::npos);
  }
  EXPECT_EQ(shared.connections->size(), 0u);
}

TEST(WebSocketSession, AHandshakeThatDoesNotCompleteInTimeIsClosed) { run_logged(stalled_handshakes); }

// Reads what the node sent until its Close; the Close's code and reason.
asio::awaitable<websocket::close_reason> read_until_close(Client& client) {
  for (;;) {
    boost::beast::flat_buffer buffer;
    auto [error, size] = co_await client.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (error) co_return client.reason();
  }
}

// `client` finds what it was sent, then a Close (1008) that says it fell too far behind; the
// node logged why and dropped its connection, and one connection is left.
asio::awaitable<void> expect_closed_for_being_behind(Client& client, const Shared& shared,
                                                     const platform::log::CapturedLog& log) {
  const std::string at = local_text(client.next_layer());
  const websocket::close_reason reason = co_await read_until_close(client);
  EXPECT_EQ(reason.code, 1008);
  EXPECT_EQ(reason.reason, "message queue limit exceeded");
  EXPECT_TRUE(log.wait_for_message("WebSocket connection closed for " + at, 10s));
  EXPECT_EQ(logged_count(log, "Closing the connection of " + at + ": message queue limit exceeded"), 1u);
  const std::size_t recorded = co_await registry_size(shared, 1);
  EXPECT_EQ(recorded, 1u) << "the connection of the client behind is gone";
}

// A client that stops reading while its island keeps sending: once its unsent texts pass the
// queue limit it is dropped from the island and its connection ends with a Close that says
// why (when it reads again it finds what it was sent, then the Close); the other client goes
// on as before.
asio::awaitable<void> a_client_too_far_behind_is_dropped(const platform::log::CapturedLog& log) {
  Shared shared;
  auto acceptor = listen("127.0.0.95");
  // The write time limit out of the way, as for the native client below.
  platform::spawn(accept_sessions(acceptor, 2, shared,
                                  {.write_timeout = std::chrono::hours(1), .queue_limit = 256 << 10}));
  const std::string join = R"({"action":"JOIN","args":{"name":"behind"}})";

  auto stalled = co_await connect_client(acceptor->local_endpoint(), 4096);
  co_await stalled->async_write(asio::buffer(join), asio::use_awaitable);
  co_await read_action(*stalled, "SYNC");
  auto sender = co_await connect_client(acceptor->local_endpoint());
  co_await sender->async_write(asio::buffer(join), asio::use_awaitable);
  co_await read_action(*sender, "SYNC");
  const std::size_t joined = co_await island_clients(shared, "behind");
  EXPECT_EQ(joined, 2u);

  // Far more than the kernel's socket buffers and the queue limit together.
  constexpr int kSends = 200;
  const std::string send = R"({"action":"SEND","args":[0,0,")" + std::string(64 << 10, 'x') + R"("]})";
  int relayed = 0;
  auto send_all = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kSends; ++i) co_await sender->async_write(asio::buffer(send), asio::use_awaitable);
  };
  auto read_all = [&]() -> asio::awaitable<void> {
    for (; relayed < kSends; ++relayed) co_await read_action(*sender, "RECV");
  };
  co_await (send_all() && read_all());
  EXPECT_EQ(relayed, kSends);
  const std::size_t left = co_await island_clients(shared, "behind");
  EXPECT_EQ(left, 1u);

  co_await expect_closed_for_being_behind(*stalled, shared, log);
  hang_up(std::move(sender), log);
}

TEST(WebSocketSession, AClientTooFarBehindIsDroppedFromItsIsland) { run_logged(a_client_too_far_behind_is_dropped); }

// A client that never reads again (its window stays shut): the write the node has begun makes
// no progress, and after the write time limit the connection ends.
asio::awaitable<void> a_write_without_progress_ends(const platform::log::CapturedLog& log) {
  Shared shared;
  auto acceptor = listen("127.0.0.89");
  platform::spawn(accept_sessions(acceptor, 2, shared, {.write_timeout = 200ms}));
  const std::string join = R"({"action":"JOIN","args":{"name":"shut"}})";
  auto stalled = co_await connect_client(acceptor->local_endpoint(), 4096);
  const std::string stalled_at = local_text(stalled->next_layer());
  co_await stalled->async_write(asio::buffer(join), asio::use_awaitable);
  co_await read_action(*stalled, "SYNC");
  auto sender = co_await connect_client(acceptor->local_endpoint());
  co_await sender->async_write(asio::buffer(join), asio::use_awaitable);
  co_await read_action(*sender, "SYNC");

  // Sends until the node gives up on the stalled client, then the island has the sender alone.
  const std::string send = R"({"action":"SEND","args":[0,0,")" + std::string(64 << 10, 'x') + R"("]})";
  const std::string closed = "WebSocket connection closed for " + stalled_at;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!log.wait_for_message(closed, 0ms) && std::chrono::steady_clock::now() < deadline) {
    co_await sender->async_write(asio::buffer(send), asio::use_awaitable);
    co_await read_action(*sender, "RECV");
  }
  EXPECT_TRUE(log.wait_for_message(closed, 0ms));
  EXPECT_EQ(logged_count(log, "Write to " + stalled_at + " made no progress for 0.2 s; closing the connection"), 1u);
  co_await expect_sole_survivor(shared, "shut", std::move(sender), log);
}

TEST(WebSocketSession, AWriteThatMakesNoProgressEndsTheConnection) { run_logged(a_write_without_progress_ends); }

// A native client that falls further behind the session updates than the broadcast holds is
// closed like a Pellart client whose queue overflowed, instead of missing updates unawares.
asio::awaitable<void> a_native_client_too_far_behind_is_closed(const platform::log::CapturedLog& log) {
  Shared shared;
  auto acceptor = listen("127.0.0.88");
  // The stalled client's pending write makes no progress until it is closed; with the default
  // write time limit (30 s) a slow machine (the sanitizer suite on 2 cores) ends the
  // connection that way before the updates have passed it by.
  platform::spawn(accept_sessions(acceptor, 2, shared, {.write_timeout = std::chrono::hours(1)}));
  const std::string join = R"({"type":"join_session","sessionId":"s"})";
  auto stalled = co_await connect_client(acceptor->local_endpoint(), 4096);
  co_await stalled->async_write(asio::buffer(join), asio::use_awaitable);
  co_await read_json(*stalled);
  auto patcher = co_await connect_client(acceptor->local_endpoint());
  co_await patcher->async_write(asio::buffer(join), asio::use_awaitable);
  co_await read_json(*patcher);

  // Each update carries the whole state (8 KiB), so the stalled client's socket buffers (a few
  // MB on loopback) fill, and more updates than the broadcast holds pass it by. The patcher
  // reads its own updates.
  const int patches = 2 * static_cast<int>(node::SimpleSessionManager::kUpdateCapacity) + 1000;
  const std::string value(8 << 10, 'v');
  int updates = 0;
  auto patch_all = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < patches; ++i) {
      const std::string patch = fmt::format(R"({{"type":"state_patch","sessionId":"s","path":"p","value":"{}{}"}})", i, value);
      co_await patcher->async_write(asio::buffer(patch), asio::use_awaitable);
    }
  };
  auto read_all = [&]() -> asio::awaitable<void> {
    for (; updates < patches; ++updates) co_await read_json(*patcher);
  };
  co_await (patch_all() && read_all());

  co_await expect_closed_for_being_behind(*stalled, shared, log);
  hang_up(std::move(patcher), log);
}

TEST(WebSocketSession, ANativeClientTooFarBehindTheUpdatesIsClosed) {
  run_logged(a_native_client_too_far_behind_is_closed);
}

// An exception out of the Pellart layer (a clock that fails, here; a bad_alloc while building
// a large SYNC in life) still ends the connection properly: the client leaves its island and
// its socket closes.
asio::awaitable<void> a_throw_still_ends_the_connection(const platform::log::CapturedLog& log) {
  auto fail = std::make_shared<std::atomic<bool>>(false);
  Shared shared;
  shared.islands = std::make_shared<pellart_compat::PellartIslandRegistry>([fail] {
    if (fail->exchange(false)) throw std::bad_alloc();
    return std::chrono::steady_clock::now();
  });
  auto acceptor = listen("127.0.0.87");
  platform::spawn(accept_sessions(acceptor, 2, shared, {}));
  auto ghost = co_await connect_client(acceptor->local_endpoint());
  const std::string ghost_at = local_text(ghost->next_layer());
  // Ticks made rare, and the first one seen, so that no tick reads the failing clock.
  co_await ghost->async_write(
      asio::buffer(std::string_view(R"({"action":"JOIN","args":{"name":"boom","ticks":{"tps":0.001}}})")),
      asio::use_awaitable);
  co_await read_action(*ghost, "SYNC");
  co_await read_action(*ghost, "TICK");
  auto other = co_await connect_client(acceptor->local_endpoint());
  co_await other->async_write(asio::buffer(std::string_view(R"({"action":"JOIN","args":{"name":"boom"}})")),
                              asio::use_awaitable);
  co_await read_action(*other, "SYNC");

  fail->store(true);
  co_await ghost->async_write(asio::buffer(std::string_view(R"({"action":"SEND","args":[0,0,"x"]})")),
                              asio::use_awaitable);
  // The other client hears that the ghost left, and the ghost finds its socket closed.
  const platform::Json left = co_await read_action(*other, "RECV");
  EXPECT_EQ(left.at("args").at(2).at("total"), 1);
  EXPECT_EQ(left.at("args").at(2).at("what"), "users");
  const websocket::close_reason ignored = co_await read_until_close(*ghost);
  (void)ignored;
  EXPECT_TRUE(log.wait_for_message("WebSocket connection closed for " + ghost_at, 10s));
  EXPECT_EQ(logged_count(log, "WebSocket session for " + ghost_at + " failed: std::bad_alloc"), 1u);
  co_await expect_sole_survivor(shared, "boom", std::move(other), log);
}

TEST(WebSocketSession, AThrowStillEndsTheConnection) { run_logged(a_throw_still_ends_the_connection); }

// A client joins while another floods the island: its SYNC comes first, and the RECVs after
// it continue the SYNC's log without a gap or a repeat.
asio::awaitable<void> sync_before_the_relayed_texts(const platform::log::CapturedLog& log) {
  Shared shared;
  auto acceptor = listen("127.0.0.96");
  platform::spawn(accept_sessions(acceptor, 2, shared, {}));
  auto sender = co_await connect_client(acceptor->local_endpoint());
  co_await sender->async_write(asio::buffer(std::string_view(R"({"action":"JOIN","args":{"name":"flood"}})")),
                               asio::use_awaitable);
  co_await read_action(*sender, "SYNC");

  // The flood goes on until the joiner has seen enough, then ends with a marked SEND.
  bool enough = false;
  auto flood = [&]() -> asio::awaitable<void> {
    while (!enough) {
      co_await sender->async_write(asio::buffer(std::string_view(R"({"action":"SEND","args":[0,0,"s"]})")),
                                   asio::use_awaitable);
    }
    co_await sender->async_write(asio::buffer(std::string_view(R"({"action":"SEND","args":[0,0,"end"]})")),
                                 asio::use_awaitable);
  };
  int flooded = 0;  // RECVs of the flood the sender has had back
  auto drain = [&]() -> asio::awaitable<void> {
    for (;;) {
      const platform::Json recv = co_await read_action(*sender, "RECV");
      ++flooded;
      if (recv.at("args").at(2) == "end") co_return;
    }
  };
  auto join = [&]() -> asio::awaitable<void> {
    // Only once the log holds some of the flood, so that the SYNC has something to come before.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (flooded < 3) {
      poll.expires_after(1ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    auto joiner = co_await connect_client(acceptor->local_endpoint());
    co_await joiner->async_write(asio::buffer(std::string_view(R"({"action":"JOIN","args":{"name":"flood"}})")),
                                 asio::use_awaitable);
    const platform::Json first = co_await read_json(*joiner);
    EXPECT_EQ(first.at("action"), "SYNC");
    EXPECT_GT(first.at("args").at("messages").size(), 2u) << "joined amid the flood";
    std::uint32_t last = seq_of(first.at("args").at("messages").back());
    for (int relayed = 0; relayed < 500; ++relayed) {
      const platform::Json recv = co_await read_action(*joiner, "RECV");
      EXPECT_EQ(seq_of(recv.at("args")), static_cast<std::uint32_t>(last + 1));
      last = seq_of(recv.at("args"));
    }
    enough = true;
    hang_up(std::move(joiner), log);
  };
  co_await (flood() && drain() && join());
  hang_up(std::move(sender), log);
}

TEST(WebSocketSession, TheJoinersSyncComesBeforeTheTextsRelayedAfterIt) { run_logged(sync_before_the_relayed_texts); }

// A message that arrives while the connection is still serving the one before it (a JOIN
// waiting for the validator's answer) is served once that is done, though the client sends
// nothing more after it.
asio::awaitable<void> a_message_that_came_while_serving(const platform::log::CapturedLog& log) {
  auto& here = static_cast<asio::io_context&>(asio::query(co_await asio::this_coro::executor,
                                                          asio::execution::context));
  pellart_compat::testing::MockValidator validator(
      here, "127.0.0.98", {.status = 404, .body = "", .delay = 300ms, .keep_alive = false});
  Shared shared;
  auto acceptor = listen("127.0.0.97");
  platform::spawn(accept_sessions(acceptor, 1, shared, {}, validator.url()));
  auto client = co_await connect_client(acceptor->local_endpoint());
  co_await client->async_write(asio::buffer(std::string_view(R"({"action":"JOIN","args":{"name":"slow"}})")),
                               asio::use_awaitable);
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (validator.requests.empty()) {
    poll.expires_after(1ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_await client->async_write(asio::buffer(std::string_view(R"({"action":"PING","args":"late"})")),
                               asio::use_awaitable);
  EXPECT_EQ((co_await read_json(*client)).at("action"), "SYNC");
  // TICKs keep coming, so the reads below return even when the PONG does not.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    const platform::Json message = co_await read_json(*client);
    answered = message.at("action") == "PONG" && message.at("args") == "late";
  }
  EXPECT_TRUE(answered);
  hang_up(std::move(client), log);
}

TEST(WebSocketSession, AMessageThatCameWhileTheLastWasServedIsServedWithoutMoreTraffic) {
  run_logged(a_message_that_came_while_serving);
}

// ---- every error path, through a socket that fails where it is told ------------------------

// The client side of a connection, played from a script: what the client sends (whole chunks,
// one per receive), then the end of its stream; the Nth send or receive fails, or the Nth
// send throws. The socket always has room. Used on the session's strand only.
class ScriptedSocket final : public ClientSocket {
 public:
  struct Script {
    std::vector<std::string> chunks;  // the client's bytes, one receive each
    bool ends = true;                 // the stream ends once the chunks are read
    int fail_send = 0;                // this send (1 = the first) fails with a broken pipe
    int throw_send = 0;               // this send throws std::bad_alloc
    int fail_receive = 0;             // this receive fails with a reset
  };

  ScriptedSocket(const asio::any_io_executor& strand, Script script, std::shared_ptr<std::string> written)
      : script_(std::move(script)), written_(std::move(written)), parked_(strand) {}

  Transfer receive(std::span<char> into) override {
    if (++receives_ == script_.fail_receive) return {0, asio::error::connection_reset};
    if (next_chunk_ < script_.chunks.size()) {
      const std::string& chunk = script_.chunks[next_chunk_++];
      EXPECT_LE(chunk.size(), into.size());
      std::copy(chunk.begin(), chunk.end(), into.begin());
      return {chunk.size(), {}};
    }
    if (script_.ends) return {0, {}};
    return {0, asio::error::would_block};
  }

  Transfer send(std::span<const iovec> pieces) override {
    ++sends_;
    if (sends_ == script_.throw_send) throw std::bad_alloc();
    if (sends_ == script_.fail_send) return {0, asio::error::broken_pipe};
    std::size_t total = 0;
    for (const iovec& piece : pieces) {
      written_->append(static_cast<const char*>(piece.iov_base), piece.iov_len);
      total += piece.iov_len;
    }
    return {total, {}};
  }

  asio::awaitable<boost::system::error_code> wait(Wait kind) override {
    const bool readable = next_chunk_ < script_.chunks.size() || script_.ends ||
                          receives_ + 1 == script_.fail_receive;
    if (kind == Wait::writable || (readable && !closed_)) co_return boost::system::error_code{};
    // Nothing more will come: wait until the session closes the socket.
    parked_.expires_at(std::chrono::steady_clock::time_point::max());
    auto [error] = co_await parked_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return error;
  }
  void cancel_wait(Wait) override { parked_.cancel(); }
  void shutdown_send() override {}
  void close() override {
    closed_ = true;
    parked_.cancel();
  }

 private:
  Script script_;
  std::shared_ptr<std::string> written_;
  asio::steady_timer parked_;
  std::size_t next_chunk_ = 0;
  int receives_ = 0;
  int sends_ = 0;
  bool closed_ = false;
};

// A client's frame: FIN, masked (as clients must), short lengths only.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  EXPECT_LT(payload.size(), 126u);
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
  frame.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}
std::string text_frame(std::string_view text) { return client_frame(0x1, text); }

// The payloads of the text frames the node wrote (its frames are not masked).
std::vector<std::string> texts_written(std::string_view bytes) {
  std::vector<std::string> texts;
  while (bytes.size() >= 2) {
    const auto opcode = static_cast<std::uint8_t>(bytes[0]) & 0x0F;
    std::uint64_t size = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
    std::size_t at = 2;
    if (size == 126) {
      size = (std::uint64_t{static_cast<std::uint8_t>(bytes[2])} << 8) | static_cast<std::uint8_t>(bytes[3]);
      at = 4;
    } else if (size == 127) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
      at = 10;
    }
    if (opcode == 0x1) texts.emplace_back(bytes.substr(at, size));
    bytes.remove_prefix(at + size);
  }
  return texts;
}

struct ErrorPathCase {
  std::string name;
  ScriptedSocket::Script script;
  std::string line;  // logged, the peer in place of {}
  // When the loop goes on after the failure, a text the node still writes afterwards.
  std::optional<std::string> written_after;
  WebSocketSettings settings;
};

// Each failure logs its line and either ends the connection or lets it go on as it should; in
// every case the connection ends with its closed line and a Pellart client leaves its island.
TEST(WebSocketSession, EveryFailureOfTheSocketIsLoggedAndHandled) {
  const std::string join = text_frame(R"({"action":"JOIN","args":{"name":"e"}})");
  const std::string ping = text_frame(R"({"action":"PING","args":"after"})");
  const std::string send = text_frame(R"({"action":"SEND","args":[0,0,"s"]})");
  const std::string native_join = text_frame(R"({"type":"join_session","sessionId":"n"})");
  const std::string patch = text_frame(R"({"type":"state_patch","sessionId":"n","path":"p","value":1})");
  const WebSocketSettings quiet = {.ping_period = std::chrono::hours(1)};
  const WebSocketSettings pinging = {.ping_period = std::chrono::milliseconds(1)};
  using Script = ScriptedSocket::Script;
  const std::vector<ErrorPathCase> cases = {
      {"reply", Script{.chunks = {join + ping}, .fail_send = 1},
       "WARN Failed to send Pellart reply to {}: Broken pipe", R"({"action":"PONG","args":"after"})", quiet},
      {"pong", Script{.chunks = {client_frame(0x9, "abc")}, .fail_send = 1},
       "WARN Failed to send pong: Broken pipe", std::nullopt, quiet},
      {"initial state", Script{.chunks = {native_join + patch}, .fail_send = 1},
       "WARN Failed to send initial state to {}: Broken pipe",
       R"({"sessionId":"n","state":{"p":1},"type":"state_update"})", quiet},
      {"broadcast", Script{.chunks = {join + send}, .fail_send = 2},
       "WARN Failed to send Pellart broadcast to {}: Broken pipe", std::nullopt, quiet},
      {"update", Script{.chunks = {native_join + patch}, .fail_send = 2},
       "WARN Failed to send Brenvoskel update to {}: Broken pipe", std::nullopt, quiet},
      {"ping", Script{.chunks = {}, .ends = false, .fail_send = 1}, "DEBUG Ping failed for {}: Broken pipe",
       std::nullopt, pinging},
      {"read", Script{.chunks = {join}, .fail_receive = 2},
       "WARN WebSocket error from {}: Connection reset by peer", std::nullopt, quiet},
      {"end", Script{.chunks = {join}}, "INFO WebSocket stream ended for {}", std::nullopt, quiet},
      {"throw", Script{.chunks = {join}, .throw_send = 1},
       "ERROR WebSocket session for {} failed: std::bad_alloc", std::nullopt, quiet},
  };
  for (const ErrorPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::CapturedLog log("trace");
    const std::string peer = "10.1.2.3:4567";
    const auto written = std::make_shared<std::string>();
    {
      platform::Runtime runtime(1);
      Shared shared;
      const auto lane = std::make_shared<ConnectionLane>(platform::new_strand(platform::worker_executor()));
      const asio::ip::tcp::endpoint addr(asio::ip::make_address("10.1.2.3"), 4567);
      platform::spawn(lane->strand(),
                      serve_websocket_client(std::make_unique<ScriptedSocket>(lane->strand(), c.script, written),
                                             addr, "", shared.context(c.settings), lane));
      ASSERT_TRUE(log.wait_for_message("WebSocket connection closed for " + peer, 10s));
      if (c.script.chunks.size() == 1 && c.script.chunks[0].starts_with(join)) {
        EXPECT_TRUE(log.wait_for_message("PELLART DISCONNECT: session=e peer=" + peer + " remaining=0", 10s))
            << "the client left its island";
      }
    }
    std::string expected = c.line;
    if (const std::size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, peer);
    const std::vector<std::string> lines = pellart_compat::testing::leveled(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << expected;
    if (c.written_after) {
      const std::vector<std::string> texts = texts_written(*written);
      EXPECT_NE(std::find(texts.begin(), texts.end(), *c.written_after), texts.end())
          << "the connection went on after the failure";
    }
  }
}

// Standard output into a pipe that nobody reads (full from the start): log lines queue up
// and relaying goes on; once the pipe is read, the lines are there.
TEST(WebSocketSession, AnUnreadStandardOutputDoesNotHoldUpRelaying) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string junk(4096, '-');
  while (::write(fds[1], junk.data(), junk.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  std::vector<std::string> notices;
  platform::log::install({platform::log::parse_filter("info", notices), false, fds[1]});

  std::atomic<bool> relayed{false};
  std::string output;
  std::thread reader;
  {
    platform::Runtime runtime(2);
    runtime.block_on([&]() -> asio::awaitable<void> {
      Shared shared;
      auto acceptor = listen("127.0.0.86");
      platform::spawn(accept_sessions(acceptor, 1, shared, {}));
      asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
        auto client = co_await connect_client(acceptor->local_endpoint());
        co_await client->async_write(asio::buffer(std::string_view(R"({"action":"JOIN","args":{"name":"unread"}})")),
                                     asio::use_awaitable);
        co_await read_action(*client, "SYNC");
        co_await client->async_write(asio::buffer(std::string_view(R"({"action":"SEND","args":[0,0,"x"]})")),
                                     asio::use_awaitable);
        co_await read_action(*client, "RECV");
        relayed = true;
        client->next_layer().close();
      }, asio::detached);
      asio::steady_timer poll(co_await asio::this_coro::executor);
      for (const auto deadline = std::chrono::steady_clock::now() + 10s;
           !relayed && std::chrono::steady_clock::now() < deadline;) {
        poll.expires_after(1ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(relayed) << "relaying waited for standard output";
      // Now read it, so that everything can finish.
      reader = std::thread([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
      });
      while (!relayed) {
        poll.expires_after(1ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      // The session ends on the client's close; the runtime must outlive it, or its task is
      // left parked when the runtime goes.
      EXPECT_EQ(co_await registry_size(shared, 0), 0u);
    }());
  }
  platform::log::flush();
  platform::log::install({platform::log::parse_filter("error", notices), false});
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_NE(output.find("PELLART JOIN: session=unread"), std::string::npos);
}

}  // namespace
}  // namespace synchronizer_node::transport_server
