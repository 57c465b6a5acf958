// Helpers of the island tests: a hand-driven clock, connections with their outgoing queues,
// one io_context that runs every call and background task, and a validator stand-in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "synchronizer_node/relay/outgoing_queue.hpp"
#include "synchronizer_node/pellart_compat/handler.hpp"
#include "synchronizer_node/pellart_compat/island.hpp"
#include "synchronizer_node/pellart_compat/relay_context.hpp"
#include "test_support/captured_log.hpp"
#include "test_support/run.hpp"

namespace synchronizer_node::pellart_compat::testing {

namespace asio = boost::asio;

// Island time that moves only when told to.
class ManualClock {
 public:
  IslandClock source() const {
    auto now = now_;
    return [now] { return TimePoint(std::chrono::nanoseconds(now->load())); };
  }
  void advance(std::chrono::nanoseconds by) { now_->fetch_add(by.count()); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_ =
      std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1'000'000'000});
};

// One client connection: its address and both ends of its outgoing text queue.
struct Connection {
  explicit Connection(std::string_view ip = "10.0.0.1", unsigned short port = 5000)
      : Connection(Endpoint(asio::ip::make_address(ip), port)) {}
  explicit Connection(Endpoint address)
      : addr(address), queue(relay::make_outgoing_queue()) {}

  // Every text queued since the last call, TICKs included.
  std::vector<std::string> take_all() {
    std::vector<relay::OutgoingText> texts;
    std::vector<std::string> out;
    if (queue.second.try_pop_all(texts)) {
      for (const auto& text : texts) out.push_back(*text);
    }
    return out;
  }
  // The texts queued since the last call, without TICKs.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (std::string& text : take_all()) {
      if (text.rfind(R"({"action":"TICK")", 0) != 0) out.push_back(std::move(text));
    }
    return out;
  }
  void close() { queue.second.close(); }

  const OutgoingTx& tx() const { return queue.first; }
  // The connection as the Pellart layer sees it once it speaks for `island_key`.
  PellartConnection in(std::string_view island_key) const {
    return {addr, std::string(island_key), queue.first};
  }

  Endpoint addr;
  std::pair<relay::OutgoingSender, relay::OutgoingReceiver> queue;
};

// Runs the calls of a test, their background tasks included, on the test's own thread.
class World {
 public:
  World()
      : registry(std::make_shared<PellartIslandRegistry>(clock.source(), ctx.get_executor())) {}

  ~World() {
    // End every tick task so that no coroutine is left waiting when the context goes.
    try {
      for (const std::string& key : keys_) {
        if (IslandHandle handle = registry->get(key)) {
          run([](IslandHandle h) -> asio::awaitable<void> {
            auto island = co_await h->write();
            island->stop_ticks();
          }(handle));
        }
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "stopping the ticks: " << e.what();
    }
    ctx.poll();
  }

  // Throws when the call does not complete (nothing left to run, or 20 s passed).
  template <class T>
  T run(asio::awaitable<T> call) {
    return ::test_support::run(ctx, std::move(call));
  }

  // Runs handlers until `condition` holds; fails the test when nothing is left to run or
  // the condition is still false after a generous guard time.
  void run_until(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ctx.restart();
    while (!condition()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "condition still false after 20 s";
        return;
      }
      if (ctx.run_one_for(std::chrono::seconds(1)) == 0 && ctx.stopped()) {
        ADD_FAILURE() << "nothing left to run";
        return;
      }
    }
  }

  // One message of `connection`, as its session would hand it over.
  std::vector<std::string> message(Connection& connection, std::string_view island_key,
                                   std::string_view json_text,
                                   const std::string& validator_url = "") {
    keys_.insert(std::string(island_key));
    const nlohmann::json parsed = nlohmann::json::parse(json_text);
    const RelayContext context = relay(validator_url);
    const PellartConnection from = connection.in(island_key);
    return run(handle_pellart_message(context, from, parsed));
  }

  // What a WebSocket server would hand the Pellart layer.
  RelayContext relay(std::string validator_url = "") const {
    return {registry, std::move(validator_url), synchronizer_id};
  }

  // Reads the island under its lock.
  template <class F>
  void inspect(std::string_view island_key, F&& f) {
    IslandHandle handle = registry->get(island_key);
    ASSERT_TRUE(handle) << island_key;
    run([](IslandHandle h, F& g) -> asio::awaitable<void> {
      auto island = co_await h->write();
      g(*island);
    }(handle, f));
  }

  asio::io_context ctx;
  ManualClock clock;
  std::shared_ptr<PellartIslandRegistry> registry;
  std::string synchronizer_id = "sync-1";

 private:
  std::set<std::string> keys_;
};

// A validator on a loopback address of the test's choosing that records each request and
// answers every one alike.
class MockValidator {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  };
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    // False: the answer says Connection: close and the mock ends the connection after it.
    bool keep_alive = true;
  };

  MockValidator(asio::io_context& ctx, std::string_view ip, Answer answer)
      : acceptor_(ctx, Endpoint(asio::ip::make_address(ip), 0)), answer_(std::move(answer)) {
    asio::co_spawn(ctx, accept_loop(), asio::detached);
  }
  ~MockValidator() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  std::string url() const {
    const Endpoint at = acceptor_.local_endpoint();
    return "http://" + at.address().to_string() + ":" + std::to_string(at.port());
  }

  std::vector<Request> requests;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [read_ec, read] =
          co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (read_ec) co_return;
      requests.push_back({std::string(request.method_string()), std::string(request.target()),
                          std::string(request[http::field::content_type]), request.body()});
      if (answer_.delay.count() > 0) {
        asio::steady_timer wait(socket.get_executor(), answer_.delay);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      http::response<http::string_body> response(static_cast<http::status>(answer_.status),
                                                 request.version());
      response.set(http::field::content_type, "application/json");
      response.body() = answer_.body;
      const bool keep_alive = answer_.keep_alive && request.keep_alive();
      response.keep_alive(keep_alive);
      response.prepare_payload();
      auto [write_ec, written] =
          co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
      if (write_ec || !keep_alive) co_return;
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  Answer answer_;
};

// The lines logged so far as "LEVEL message" ("WARN Unknown Pellart action: x").
inline std::vector<std::string> leveled(const platform::log::CapturedLog& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.untimed_lines()) {
    const std::size_t level_at = line.find_first_not_of(' ');
    const std::size_t level_end = line.find(' ', level_at);
    const std::size_t message_at = line.find(": ", line.find("ThreadId("));
    out.push_back(line.substr(level_at, level_end - level_at) + " " + line.substr(message_at + 2));
  }
  return out;
}

// The messages logged while it lives that contain `text`.
inline std::vector<std::string> logged(const platform::log::CapturedLog& log,
                                       std::string_view text) {
  std::vector<std::string> out;
  for (std::string& message : log.messages()) {
    if (message.find(text) != std::string::npos) out.push_back(std::move(message));
  }
  return out;
}

}  // namespace synchronizer_node::pellart_compat::testing
