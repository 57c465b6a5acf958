// A scripted HTTP/1.1 server for tests: records every request and answers each as the test's
// script says. It runs on its own thread and io_context, so a test body may block while it
// waits for requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace test_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string content_type;
  std::string body;
};

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// The script returns the answer, or nothing to hold the request unanswered until the server
// stops (for time-limit tests).
using Script = std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)>;

class StandInServer {
 public:
  // Listens on `address`:`port` (port 0 picks a free one).
  StandInServer(const std::string& address, Script script, std::uint16_t port = 0)
      : script_(std::move(script)),
        acceptor_(io_, {boost::asio::ip::make_address(address), port}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandInServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base_url() const {
    return "http://" + acceptor_.local_endpoint().address().to_string() + ":" +
           std::to_string(port());
  }

  // Waits until at least `count` requests were recorded (false after `timeout`), then
  // returns them all.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(socket, buffer, request, boost::asio::use_awaitable);
        RecordedRequest recorded{std::string(request.method_string()),
                                 std::string(request.target()),
                                 std::string(request[http::field::content_type]),
                                 request.body()};
        std::optional<ScriptedAnswer> answer = script_(recorded);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(std::move(recorded));
        }
        arrived_.notify_all();
        if (!answer) {
          co_await http::async_read(socket, buffer, request, boost::asio::use_awaitable);
          co_return;
        }
        http::response<http::string_body> response{static_cast<http::status>(answer->status),
                                                   11};
        response.set(http::field::content_type, answer->content_type);
        response.body() = answer->body;
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        co_await http::async_write(socket, response, boost::asio::use_awaitable);
        if (!request.keep_alive()) co_return;
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }

  Script script_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace test_support
