/*
 * Tests HttpClient against TestServer, a Beast HTTP/1.1 server on a loopback address that runs its
 * own io_context on a separate thread, records each request it parses and answers through a
 * per-test callback. Most tests use the HttpClientTest fixture, which drives one request coroutine
 * at a time to completion on its own io_context and then checks both the HttpResult and what the
 * server recorded. Other tests run requests from a thread pool, destroy the client or the calling
 * context while a request waits, and check the status phrase helpers.
 */
#include "platform/http_client.hpp"

#include "platform/error.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using ::testing::UnorderedElementsAreArray;

using WireRequest = http::request<http::string_body>;
using WireResponse = http::response<http::string_body>;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Received {
  std::string method;
  std::string target;
  Fields fields;  // names lower-cased
  std::string body;
};

// Completion handler for co_spawn. A coroutine that ended with an exception rethrows it on the
// thread running the io_context, so a server or task failure is not dropped quietly.
void rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

// Keeps every request of these tests on the loopback, whatever proxy the shell sets.
const bool kNoProxy = [] {
  ::setenv("no_proxy", "127.0.0.0/8,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
  // The lambda runs during static initialisation, before any test starts; the flag exists only to
  // make it run.
  return true;
}();

// A loopback HTTP/1.1 server on its own thread. `reply` answers each request; no answer
// holds the connection open, unanswered, until the client goes away.
class TestServer {
 public:
  using Reply = std::function<std::optional<WireResponse>(const WireRequest&)>;

  // Port 0 lets the kernel pick a free port, which url() later reads back. The accept loop is
  // spawned before the thread starts running io_.
  TestServer(const char* address, Reply reply)
      : reply_(std::move(reply)), acceptor_(io_, {asio::ip::make_address(address), 0}) {
    asio::co_spawn(io_, accept_loop(), rethrow);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ abandons the accept loop and every session; the join then waits until the server
  // thread has left io_.run().
  ~TestServer() {
    io_.stop();
    thread_.join();
  }

  std::string url(std::string_view target) const {
    auto endpoint = acceptor_.local_endpoint();
    return fmt::format("http://{}:{}{}", endpoint.address().to_string(), endpoint.port(), target);
  }
  std::string host() const { return url("").substr(7); }

  // Returns a copy taken under the lock, because the server thread may append while a test reads.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // as_tuple turns an accept failure into a value, and any such error ends the loop instead of
      // throwing.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, session(std::move(socket)), rethrow);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // One buffer serves the whole connection, since a read may take in bytes that belong to the
    // next request; each request still gets a fresh parser.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 16 MiB leaves room for the 2 MiB body that RequestArrivesAsSent sends.
      parser.body_limit(16 * 1024 * 1024);
      auto [read_ec, n] =
          co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (read_ec) co_return;
      WireRequest request = parser.release();
      record(request);
      std::optional<WireResponse> response = reply_(request);
      // With no answer, the session waits for one more byte. That keeps the connection open until
      // the client sends more or closes it, and either way the session then ends.
      if (!response) {
        char byte;
        co_await socket.async_read_some(asio::buffer(&byte, 1),
                                        asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      response->version(11);
      // Chunked responses are written as chunked; any other response gets its Content-Length set
      // from its body.
      if (!response->chunked()) response->prepare_payload();
      auto [write_ec, m] =
          co_await http::async_write(socket, *response, asio::as_tuple(asio::use_awaitable));
      if (write_ec) co_return;
    }
  }

  void record(const WireRequest& request) {
    Received entry{std::string(request.method_string()), std::string(request.target()), {},
                   request.body()};
    for (const auto& field : request) {
      std::string name(field.name_string());
      // Names are lower-cased so tests need not care how the client spelled them. Passing through
      // unsigned char keeps tolower defined for bytes above 127.
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
      entry.fields.emplace_back(std::move(name), std::string(field.value()));
    }
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(entry));
  }

  Reply reply_;
  asio::io_context io_;
  // Declared after io_, which it is built on, so member initialisation order hands it a
  // constructed io_context.
  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;  // guarded by mutex_
  // The last member, so the thread is started only after everything it uses has been built.
  std::thread thread_;
};

// With an empty reason, the response keeps whatever phrase Beast gives its status; passing a
// reason lets a test send a phrase of its own.
WireResponse answer(unsigned status, std::string body, std::string_view reason = {}) {
  WireResponse response(static_cast<http::status>(status), 11);
  if (!reason.empty()) response.reason(reason);
  response.body() = std::move(body);
  return response;
}

// The client is destroyed before the io_context its requests resume on, so no completion
// is still being handed over when the io_context goes.
class HttpClientTest : public ::testing::Test {
 protected:
  // Runs one request to completion on the test's io_context.
  HttpResult run(asio::awaitable<HttpResult> operation) {
    // A run() that ran out of work leaves io stopped; without restart(), the next run() would
    // return at once and never start the request.
    io.restart();
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    // get() returns the HttpResult, or rethrows an exception that escaped the coroutine.
    return result.get();
  }

  asio::io_context io;
  // Declared after io, so it is destroyed first, which gives the order the class comment needs.
  HttpClient client;
};

TEST_F(HttpClientTest, RequestArrivesAsSent) {
  TestServer server("127.0.0.21", [](const WireRequest&) {
    WireResponse response = answer(200, "pong");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    return response;
  });
  std::string big(2 * 1024 * 1024, 'b');
  // A NUL inside the 2 MiB body checks that the body travels by its length, not as a C string.
  big[10] = '\0';
  struct Case {
    HttpMethod method;
    std::string target;
    HttpHeaders headers;
    std::string body;
    std::string method_sent;
    Fields extra_fields;  // beyond host and accept
  };
  // The first target keeps %2E%2E and ../ as written, so the client must send the path
  // unnormalised. A GET without a body gets no content-length, while an empty POST gets
  // content-length 0.
  const std::vector<Case> cases = {
      {HttpMethod::get, "/a/%2E%2E/b/../c?q=1&r=%2F", {{"X-Trace", "abc"}, {"X-Empty", ""}}, "",
       "GET", {{"x-trace", "abc"}, {"x-empty", ""}}},
      {HttpMethod::post, "/synchronizers/register", {{"content-type", "application/json"}},
       R"({"a":1})", "POST", {{"content-type", "application/json"}, {"content-length", "7"}}},
      {HttpMethod::post, "/empty", {}, "", "POST", {{"content-length", "0"}}},
      {HttpMethod::post, "/big", {}, big, "POST", {{"content-length", "2097152"}}},
      {HttpMethod::get, "/with-body", {}, "q", "GET", {{"content-length", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResult result = run(client.request(c.method, server.url(c.target), c.headers, c.body));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 200u);
    EXPECT_EQ(result->reason, "OK");
    EXPECT_EQ(result->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(result->body, "pong");

    // The client waits for each answer before the next request, so the last recorded request
    // belongs to this case.
    const Received received = server.received().back();
    EXPECT_EQ(received.method, c.method_sent);
    EXPECT_EQ(received.target, c.target);
    EXPECT_EQ(received.body, c.body);
    Fields expected = {{"host", server.host()}, {"accept", "*/*"}};
    expected.insert(expected.end(), c.extra_fields.begin(), c.extra_fields.end());
    EXPECT_THAT(received.fields, UnorderedElementsAreArray(expected));
  }
}

TEST_F(HttpClientTest, JsonPostCarriesContentType) {
  TestServer server("127.0.0.21", [](const WireRequest&) { return answer(201, ""); });
  HttpResult result = run(client.post_json(server.url("/api/v1/pellart/snapshot"),
                                           R"({"session_id":"k"})", std::chrono::seconds(5)));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 201u);
  const Received received = server.received().back();
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.body, R"({"session_id":"k"})");
  EXPECT_THAT(received.fields,
              ::testing::Contains(Fields::value_type{"content-type", "application/json"}));
}

TEST_F(HttpClientTest, AnswersComeBackWithOurReasonPhrase) {
  TestServer server("127.0.0.21", [](const WireRequest& request) {
    // The server sends its own phrases for /error and /custom. The client must report its own
    // phrase for the code instead: "Internal Server Error" for 500 and an empty phrase for 299.
    if (request.target() == "/error") return answer(500, "boom", "Oops");
    if (request.target() == "/custom") return answer(299, "odd", "Whatever");
    if (request.target() == "/missing") return answer(404, "");
    WireResponse moved = answer(302, "");
    moved.set(http::field::location, "/elsewhere");
    return moved;
  });
  struct Case {
    std::string target;
    unsigned status;
    std::string_view reason;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/error", 500, "Internal Server Error", "boom"},
      {"/custom", 299, "", "odd"},
      {"/missing", 404, "Not Found", ""},
      {"/moved", 302, "Found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResult result = run(client.request(HttpMethod::get, server.url(c.target)));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->reason, c.reason);
    EXPECT_EQ(result->body, c.body);
    // Of these codes only 299 lies in the 2xx range, so success() must be true for it alone.
    EXPECT_EQ(result->success(), c.status == 299);
  }
  // The redirect was reported, not followed.
  EXPECT_EQ(server.received().size(), cases.size());
  EXPECT_EQ(server.received().back().target, "/moved");
}

TEST_F(HttpClientTest, FailuresComeBackAsReadableErrors) {
  TestServer server("127.0.0.21", [](const WireRequest&) { return std::nullopt; });
  struct Case {
    std::string url;
    HttpHeaders headers;
    std::chrono::milliseconds timeout;
    std::string message;
  };
  // The server never answers this target, so a request to it ends only through the client's
  // timeout or an earlier error.
  const std::string hang = server.url("/hang");
  // A CR LF inside a header value and a space in a header name must be refused before anything is
  // sent, as the single received request counted below shows.
  const std::vector<Case> cases = {
      {hang, {}, std::chrono::milliseconds(200),
       "error sending request for url (" + hang + "): Timeout was reached"},
      {"http://127.0.0.22:1/synchronizers/register", {}, kNoTimeout,
       "error sending request for url (http://127.0.0.22:1/synchronizers/register): Couldn't "
       "connect to server"},
      {"ftp://127.0.0.21/x", {}, kNoTimeout,
       "error sending request for url (ftp://127.0.0.21/x): Unsupported protocol"},
      {"file:///etc/hostname", {}, kNoTimeout,
       "error sending request for url (file:///etc/hostname): Unsupported protocol"},
      {"http://bad host/", {}, kNoTimeout,
       "error sending request for url (http://bad host/): URL using bad/illegal format or "
       "missing URL"},
      {hang, {{"X-Split", "a\r\nX-Injected: 1"}}, kNoTimeout,
       "error sending request for url (" + hang + "): invalid value for header field \"X-Split\""},
      {hang, {{"Bad Name", "v"}}, kNoTimeout,
       "error sending request for url (" + hang + "): invalid header field name \"Bad Name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Cases given kNoTimeout have no time limit, so each of them must end on its own error.
    HttpResult result = run(client.request(HttpMethod::get, c.url, c.headers, "", c.timeout));
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().message, c.message);
    // Calling value() on an error result throws Error.
    EXPECT_THROW(result.value(), Error);
  }
  // Only the timed-out request reached the server.
  EXPECT_EQ(server.received().size(), 1u);
}

// A listener whose accept queue is full: the kernel drops every further connection request
// unanswered, as an unreachable host does, so a connection attempt to it never completes.
class UnansweredListener {
 public:
  // Every call here is synchronous and io_ never runs; the filler's connect completes into the
  // backlog before the client tries to connect.
  explicit UnansweredListener(const char* address) : acceptor_(io_), filler_(io_) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen(0);  // room for one connection, which the filler takes
    filler_.connect(acceptor_.local_endpoint());
  }
  std::string url(std::string_view target) const {
    const auto endpoint = acceptor_.local_endpoint();
    return fmt::format("http://{}:{}{}", endpoint.address().to_string(), endpoint.port(), target);
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

TEST_F(HttpClientTest, ConnectLimitEndsAConnectionThatIsNeverAccepted) {
  UnansweredListener listener("127.0.0.101");
  const std::string url = listener.url("/validator/info");
  const auto started = std::chrono::steady_clock::now();
  // A 30 s limit on the whole exchange and a 200 ms limit on connecting; the second limit is what
  // ends the stalled connect.
  HttpResult result = run(client.request(HttpMethod::get, url, {}, "", std::chrono::seconds(30),
                                         std::chrono::milliseconds(200)));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().message,
            "error sending request for url (" + url + "): Timeout was reached");
  // Well before the 30 s of the whole exchange, which would end it without the connect limit.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(HttpClientTest, ConnectLimitLeavesAnEstablishedExchangeItsWholeTime) {
  TestServer server("127.0.0.101", [](const WireRequest&) {
    // The reply sleeps 600 ms, six times the 100 ms connect limit, so success shows the connect
    // limit stops counting once the connection is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return answer(200, "late");
  });
  HttpResult result =
      run(client.request(HttpMethod::get, server.url("/slow"), {}, "", std::chrono::seconds(10),
                         std::chrono::milliseconds(100)));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->body, "late");
}

TEST_F(HttpClientTest, BodyLargerThanTheLimitIsAnError) {
  TestServer server("127.0.0.21", [](const WireRequest& request) {
    // "/<size>" or "/<size>/chunked"
    std::string_view target = request.target();
    // substr(1) drops the slash and stoul reads only the leading digits, so "/8388609/chunked"
    // asks for 8388609 bytes and the suffix selects chunked encoding.
    WireResponse response = answer(200, std::string(std::stoul(std::string(target.substr(1))), 'x'));
    response.chunked(target.ends_with("/chunked"));
    return response;
  });
  struct Case {
    std::string target;
    bool fits;
  };
  // 8388608 bytes is the largest body accepted, since the fitting cases expect exactly
  // kMaxResponseBody. One byte more is refused whether the length is announced in advance or the
  // body arrives chunked.
  const std::vector<Case> cases = {
      {"/8388608", true},
      {"/8388609", false},
      {"/8388608/chunked", true},
      {"/8388609/chunked", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string url = server.url(c.target);
    HttpResult result = run(client.request(HttpMethod::get, url));
    if (c.fits) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->body.size(), kMaxResponseBody);
    } else {
      ASSERT_TRUE(result.has_error());
      EXPECT_EQ(result.error().message, "error reading response body for url (" + url +
                                            "): response body is larger than 8388608 bytes");
    }
  }
}

TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreadsAllComplete) {
  // Echoing the target lets each request be matched to its own answer.
  TestServer server("127.0.0.23", [](const WireRequest& request) {
    return answer(200, std::string(request.target()));
  });
  constexpr int kRequests = 200;
  // Four pool threads run all 200 coroutines; pool_client is separate from the fixture's client,
  // and the fixture's io is not used here.
  asio::thread_pool pool(4);
  HttpClient pool_client;
  std::vector<std::string> bodies(kRequests);
  // char rather than bool, because vector<bool> packs entries into shared words that several
  // threads could not safely write at once.
  std::vector<char> on_pool(kRequests, false);
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          HttpResult result =
              co_await pool_client.request(HttpMethod::get, server.url(fmt::format("/n/{}", i)));
          // Records whether the coroutine resumed on the pool's own executor rather than on a
          // thread of the client.
          on_pool[i] = pool.get_executor().running_in_this_thread();
          // An error message also lands in bodies, so a failed request shows its reason in the
          // comparison below.
          bodies[i] = result ? result->body : result.error().message;
        },
        rethrow);
  }
  pool.join();  // returns once every request has resumed its coroutine
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(bodies[i], fmt::format("/n/{}", i));
    EXPECT_TRUE(on_pool[i]) << i;
  }
}

TEST_F(HttpClientTest, DestroyingTheClientEndsRequestsInFlight) {
  std::promise<void> arrived;
  TestServer server("127.0.0.24", [&](const WireRequest&) {
    arrived.set_value();
    return std::nullopt;
  });
  // Held through unique_ptr so it can be destroyed while its request is still waiting.
  auto closing = std::make_unique<HttpClient>();
  const std::string url = server.url("/hang");
  auto result = asio::co_spawn(io, closing->request(HttpMethod::get, url), asio::use_future);
  // io runs on another thread, because this thread must block until the server holds the request
  // and then destroy the client.
  std::thread runner([&] { io.run(); });
  arrived.get_future().wait();
  // The server never answers, so only the client's destruction can end the request, which then
  // lets io.run() on the runner return.
  closing.reset();
  runner.join();
  HttpResult outcome = result.get();
  ASSERT_TRUE(outcome.has_error());
  EXPECT_EQ(outcome.error().message,
            "error sending request for url (" + url + "): the HTTP client was shut down");
}

// Sets `flag` when the coroutine frame that holds it is destroyed.
struct FrameGone {
  // Refers to the test's flag, which outlives the coroutine frame.
  std::atomic<bool>& flag;
  ~FrameGone() { flag = true; }
};

// What a periodic task does: it owns its client and waits for an answer.
asio::awaitable<void> request_with_own_client(std::string url, std::atomic<bool>& gone) {
  FrameGone sentinel{gone};
  HttpClient client;
  (void)co_await client.request(HttpMethod::get, std::move(url));
  // Reached only if the request completes, which the never-answering server must not allow.
  ADD_FAILURE() << "the request was answered";
}

asio::awaitable<void> request_with(HttpClient& client, std::string url, std::atomic<bool>& gone) {
  FrameGone sentinel{gone};
  (void)co_await client.request(HttpMethod::get, std::move(url));
  ADD_FAILURE() << "the request was answered";
}

// A program that ends while a task waits for an answer: the runtime's end destroys the task
// and the client it owns, whose transfer thread stops with it rather than later handing the
// answer to a runtime that is gone.
TEST(HttpClientContextEnd, EndingTheRuntimeDestroysATaskWaitingForAnAnswer) {
  std::promise<void> arrived;
  TestServer server("127.0.0.25", [&](const WireRequest&) {
    arrived.set_value();
    return std::nullopt;
  });
  std::atomic<bool> gone{false};
  {
    Runtime runtime(1);
    spawn(request_with_own_client(server.url("/hang"), gone));
    // The runtime ends only once the server holds the request, so the task is surely waiting when
    // the block closes.
    arrived.get_future().wait();
  }
  // Shows that the task's frame, and the client inside it, were destroyed rather than left
  // waiting.
  EXPECT_TRUE(gone);
}

// A client that outlives the context its caller ran on (the process-wide client does): the
// waiting coroutine goes with the context, the answer that comes later is handed to nobody,
// and the client goes on serving requests of other contexts.
TEST(HttpClientContextEnd, AnAnswerForAContextThatIsGoneIsDropped) {
  std::promise<void> arrived;
  std::promise<void> answer_now;
  // Shared so the server thread can wait on it while the test keeps the promise.
  std::shared_future<void> answer_allowed = answer_now.get_future().share();
  TestServer server("127.0.0.25", [&](const WireRequest& request) {
    if (request.target() == "/late") {
      arrived.set_value();
      // This blocks the server's only thread, so no other request is served until answer_now is
      // set.
      answer_allowed.wait();
    }
    return answer(200, std::string(request.target()));
  });
  HttpClient client;
  std::atomic<bool> gone{false};
  {
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, request_with(client, server.url("/late"), gone), rethrow);
    std::thread runner([&] { io->run(); });
    arrived.get_future().wait();
    // Stopping and then destroying the context while the request waits destroys the coroutine
    // frame, which sets gone.
    io->stop();
    runner.join();
    io.reset();
  }
  EXPECT_TRUE(gone);
  // Must come before the /next request; otherwise the server thread would still be blocked in the
  // /late reply and /next would never be answered.
  answer_now.set_value();

  asio::io_context io;
  auto next = asio::co_spawn(io, client.request(HttpMethod::get, server.url("/next")),
                             asio::use_future);
  io.run();
  HttpResult result = next.get();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The client, which outlived the context it first served, still completes a request on a new
  // io_context.
  EXPECT_EQ(result->body, "/next");
}

TEST(HttpStatusTest, ReasonPhraseAndLoggedForm) {
  struct Case {
    unsigned status;
    std::string_view reason;
    std::string formatted;
  };
  const std::vector<Case> cases = {
      {200, "OK", "200 OK"},
      {404, "Not Found", "404 Not Found"},
      {500, "Internal Server Error", "500 Internal Server Error"},
      {503, "Service Unavailable", "503 Service Unavailable"},
      {299, "", "299 <unknown status code>"},
      {0, "", "0 <unknown status code>"},
  };
  // reason_phrase is empty for codes without a known phrase, here 299 and 0, and format_status
  // then shows "<unknown status code>" after the number.
  for (const Case& c : cases) {
    EXPECT_EQ(reason_phrase(c.status), c.reason) << c.status;
    EXPECT_EQ(format_status(c.status), c.formatted);
  }
}

}  // namespace
}  // namespace platform
