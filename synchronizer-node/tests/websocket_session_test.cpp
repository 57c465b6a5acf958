#include "synchronizer_node/transport_server/websocket_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "pellart_test_support.hpp"
#include "synchronizer_node/transport_server/websocket_stream.hpp"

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
};

// Serves the next `count` connections on `acceptor`, each with its own session task.
asio::awaitable<void> accept_sessions(std::shared_ptr<tcp::acceptor> acceptor, int count,
                                      Shared shared, WebSocketSettings settings,
                                      std::string validator_url = "") {
  for (int i = 0; i < count; ++i) {
    tcp::endpoint peer;
    tcp::socket socket = co_await acceptor->async_accept(
        connection_strand(acceptor->get_executor()), peer,
        asio::use_awaitable);
    const auto strand = socket.get_executor();
    platform::spawn(strand, websocket_session_task(std::move(socket), peer, validator_url, "test",
                                                   shared.connections, shared.updates,
                                                   shared.islands, settings));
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

// Closes the client's socket and waits until its session has ended.
void hang_up(std::unique_ptr<Client> client, const platform::log::CapturedLog& log) {
  const std::string closed = "WebSocket connection closed for " + local_text(client->next_layer());
  client->next_layer().close();
  EXPECT_TRUE(log.wait_for_message(closed, 10s)) << closed;
}

// Runs `body` on a runtime of its own with the log captured.
void run_logged(asio::awaitable<void> (*body)(const platform::log::CapturedLog&)) {
  platform::log::CapturedLog log("info");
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

// A client that stops reading while its island keeps sending: once its unsent texts pass the
// queue limit it is dropped from the island, and the other client goes on as before.
asio::awaitable<void> a_client_too_far_behind_is_dropped(const platform::log::CapturedLog& log) {
  Shared shared;
  auto acceptor = listen("127.0.0.95");
  platform::spawn(accept_sessions(acceptor, 2, shared, {.queue_limit = 256 << 10}));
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

  hang_up(std::move(stalled), log);
  hang_up(std::move(sender), log);
}

TEST(WebSocketSession, AClientTooFarBehindIsDroppedFromItsIsland) { run_logged(a_client_too_far_behind_is_dropped); }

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

}  // namespace
}  // namespace synchronizer_node::transport_server
