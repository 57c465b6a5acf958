/*
 * Accepts TCP connections and serves each one on its own strand. The first bytes choose between
 * HTTP/2, which is handed the bytes already read, and HTTP/1.x, which Beast parses request by
 * request. Each HTTP/1.x head goes to the shared Router before any body is read, so a preflight, a
 * routing refusal or an oversized declared length is answered without reading the body. Otherwise
 * the body is read up to kMaxRequestBody, the handler runs through Router::respond, and the
 * Response goes out through ResponseBody. Every read and write first sets a tcp_stream deadline
 * from HttpServerOptions.
 */
#include "platform/http_server.hpp"

#include "platform/tcp_listener.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/http2_session.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace platform {

namespace {

constexpr std::string_view kLogTarget = "platform::http_server";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;

// Completion token that hands back the error code (and result) as a tuple instead of throwing, so
// every read, write, accept and wait below checks ec itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Size of each raw read into the connection's flat_buffer.
constexpr std::size_t kReadSize = 16 * 1024;
// After an answer that leaves a request body unread, the connection is read and discarded for
// this long before it closes: closing with unread bytes makes the kernel send a reset, which
// can destroy the answer before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Wait after an accept error that is not about a single connection, so a lasting failure does not
// keep serve() looping with no rest.
constexpr auto kAcceptPause = std::chrono::seconds(1);

// True for Beast's HTTP parse errors, meaning malformed input that earns a 400. end_of_stream and
// partial_message share that category but mean the peer stopped sending, so they are excluded.
// header_limit and body_limit are also in this category, which is why callers test for them first.
bool is_http_syntax_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A Beast body over Response::body, so a shared body goes out without a copy.
struct ResponseBody {
  using value_type = Response::Body;

  // prepare_payload calls this to set Content-Length from the body's bytes, whichever alternative
  // holds them.
  static std::uint64_t size(const value_type& body) { return Response::view(body).size(); }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    // Keeps only a view, so the message that owns the string or SharedBody must outlive the write;
    // in write_response it lives in the coroutine frame for the whole write.
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body)
        : bytes_(Response::view(body)) {}

    void init(error_code& ec) { ec = {}; }

    // The first call hands out the whole body as one buffer, with false meaning no buffers follow,
    // and later calls return none. An empty body returns none at once.
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      if (bytes_.empty()) return boost::none;
      const asio::const_buffer all(bytes_.data(), bytes_.size());
      bytes_ = {};
      return std::make_pair(all, false);
    }

   private:
    std::string_view bytes_;
  };
};

// Turns a Response into a Beast message and writes it under `timeout`. Returns true only when the
// whole write succeeded; callers stop serving the connection on false. The Response's extra
// headers become the message head, then status, version, Content-Type, Date and the Connection
// handling are set over them, and Content-Length comes from prepare_payload via
// ResponseBody::size.
awaitable<bool> write_response(beast::tcp_stream& stream, Response response, unsigned version,
                               bool keep_alive, std::chrono::steady_clock::duration timeout) {
  http::response<ResponseBody> message(http::response_header<>(std::move(response.headers)),
                                       std::move(response.body));
  message.result(response.status);
  message.version(version);
  if (!response.content_type.empty()) {
    message.set(http::field::content_type, response.content_type);
  }
  message.set(http::field::date, http_date_now());
  message.keep_alive(keep_alive);
  message.prepare_payload();
  stream.expires_after(timeout);
  auto [ec, written] = co_await http::async_write(stream, message, kNoThrow);
  co_return !ec;
}

// Shutting down the send side ends the answer with a FIN. Incoming bytes are then discarded until
// the peer closes, an error occurs or the kLingerTime expiry fails the read, and only then does
// the socket close.
awaitable<void> close_lingering(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 4096> sink;
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) break;
  }
  stream.close();
}

// For a connection with nothing left unread: shut down the send side, then close at once. Shutdown
// errors are ignored because the socket closes either way.
void close_gracefully(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

// Answers a request head that could not be parsed. A peer that went away gets nothing.
awaitable<void> refuse_head(beast::tcp_stream& stream, const error_code& ec,
                            std::chrono::steady_clock::duration timeout) {
  // 431 for an over-long head and 400 for malformed syntax. Any other error (end of stream,
  // timeout, reset) leaves no one to answer. Both canned answers close the connection and then
  // linger, since the rest of the request is still unread.
  std::string_view answer;
  if (ec == http::error::header_limit) {
    answer =
        "HTTP/1.1 431 Request Header Fields Too Large\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
  } else if (is_http_syntax_error(ec)) {
    answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    co_return;
  }
  stream.expires_after(timeout);
  auto [write_ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kNoThrow);
  if (!write_ec) co_await close_lingering(stream);
}

// Only HTTP/1.1 or later (version 11 and up) can ask for 100 Continue, and the Expect value is
// compared without regard to case.
bool expects_continue(const http::request_header<>& head) {
  return head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue");
}

// Serves HTTP/1.x requests one after the other until the connection closes. The caller has set
// the header deadline of the first request.
awaitable<void> serve_http1(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                            const tcp::endpoint& peer, const Router& router,
                            const HttpServerOptions& options) {
  // On the first pass, `first` skips waiting for a new request, because the caller set its head
  // deadline and its bytes may already be in the buffer from HTTP/2 detection. Later passes wait
  // under idle_timeout only when no pipelined bytes are buffered, then give the head
  // header_timeout from its first byte.
  for (bool first = true;; first = false) {
    if (!first) {
      if (buffer.size() == 0) {
        stream.expires_after(options.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), kNoThrow);
        if (ec) co_return;
        buffer.commit(n);
      }
      stream.expires_after(options.header_timeout);
    }

    // A fresh parser for each request. The buffer outlives it and carries any bytes read past this
    // message into the next iteration.
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // a declared length is checked after routing
    // Any head failure, a timeout included, ends the connection; refuse_head decides whether an
    // answer is owed.
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow); ec) {
      co_await refuse_head(stream, ec, options.idle_timeout);
      co_return;
    }

    const unsigned version = parser.get().version();
    bool keep_alive = parser.keep_alive();
    // True when the head announces a body (a nonzero Content-Length or chunked) that has not been
    // read yet.
    const bool body_pending = !parser.is_done();

    // Routing runs before the length check, so a preflight, 404 or 405 wins over a 413 for the
    // same request.
    Router::Resolution resolution = router.resolve(parser.get().base());
    std::optional<Response> early = std::move(resolution.answer);
    if (!early && parser.content_length() && *parser.content_length() > kMaxRequestBody) {
      early = router.refuse(Refusal::BodyTooLarge, {});
    }
    if (early) {
      // An unread body would be parsed as the next request, so the connection stays open only when
      // there is no body.
      keep_alive = keep_alive && !body_pending;
      if (!co_await write_response(stream, std::move(*early), version, keep_alive,
                                   options.idle_timeout)) {
        co_return;
      }
      if (keep_alive) continue;
      if (body_pending) {
        co_await close_lingering(stream);
      } else {
        close_gracefully(stream);
      }
      co_return;
    }

    if (body_pending) {
      // 100 Continue goes out only now, after routing and the declared-length check have passed,
      // so a client waiting for it never sends a body that would be refused.
      if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(options.idle_timeout);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
        if (ec) co_return;
      }
      // Chunked bodies declare no length, so the limit is enforced while reading: one byte past
      // kMaxRequestBody gives body_limit.
      parser.body_limit(kMaxRequestBody);
      while (!parser.is_done()) {
        // The deadline is renewed before each read, so a slow but steady upload is not cut off;
        // only a gap longer than idle_timeout is.
        stream.expires_after(options.idle_timeout);
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kNoThrow);
        if (!ec) continue;
        Response refusal;
        if (ec == http::error::body_limit) {
          refusal = router.refuse(Refusal::BodyTooLarge, {});
        } else if (is_http_syntax_error(ec) || ec == http::error::partial_message) {
          // partial_message here means the stream ended before the body was complete. The peer may
          // still be reading, so it gets a 400 carrying the parser's message.
          refusal = router.refuse(Refusal::BadBody, ec.message());
        } else {
          co_return;  // reset or stalled: nobody to answer
        }
        // A refused body always closes the connection, lingering because the rest of the body may
        // still be arriving.
        if (co_await write_response(stream, std::move(refusal), version, false,
                                    options.idle_timeout)) {
          co_await close_lingering(stream);
        }
        co_return;
      }
    }

    // With no early answer, resolve has picked a handler and its capture. Head and body are moved
    // out of the parser, which is not used again.
    Request request;
    request.head = std::move(parser.get().base());
    request.body = std::move(parser.get().body());
    request.capture = std::move(resolution.capture);
    request.peer = peer;
    // No deadline runs while the handler works; write_response arms a fresh one for the write.
    Response response = co_await router.respond(*resolution.handler, std::move(request));
    if (!co_await write_response(stream, std::move(response), version, keep_alive,
                                 options.idle_timeout)) {
      co_return;
    }
    // Without keep-alive the whole request has been read, so the connection closes at once, with
    // no linger.
    if (!keep_alive) {
      close_gracefully(stream);
      co_return;
    }
  }
}

// Reads until the bytes received either are the HTTP/2 preface or can no longer become it.
// Nothing when the connection ends first.
awaitable<std::optional<bool>> detect_http2(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  // For example, a first read of 5 bytes that match the preface's first 5 leads to another read,
  // while a differing first byte returns false at once. Either way the bytes stay in the buffer
  // for whichever protocol serves the connection.
  while (true) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) co_return false;
    if (n == kHttp2Preface.size()) co_return true;
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(kReadSize), kNoThrow);
    if (ec) co_return std::nullopt;
    buffer.commit(got);
  }
}

// The per-connection task, running on the connection's strand. The header_timeout armed here also
// covers preface detection, so the first request's head deadline counts from the accept.
awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer,
                                 std::shared_ptr<const Router> router, HttpServerOptions options) {
  error_code ignored;
  // Turns off Nagle's delay so small answers go out at once. Failing to set it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  stream.expires_after(options.header_timeout);
  const std::optional<bool> http2 = co_await detect_http2(stream, buffer);
  if (!http2) co_return;
  if (*http2) {
    // The socket leaves the tcp_stream, whose expiry would no longer apply. The bytes read during
    // detection, preface included, are copied out and handed to the HTTP/2 session together with
    // the router pointer.
    stream.expires_never();
    std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_await serve_http2(stream.release_socket(), std::move(received), peer, std::move(router),
                         options);
    co_return;
  }
  co_await serve_http1(stream, buffer, peer, *router, options);
}

}  // namespace

// The router goes into a shared const object, so every connection task can hold it and read it
// concurrently.
HttpServer::HttpServer(asio::any_io_executor executor, tcp::acceptor acceptor, Router router,
                       HttpServerOptions options)
    : executor_(std::move(executor)),
      acceptor_(std::move(acceptor)),
      router_(std::make_shared<const Router>(std::move(router))),
      options_(options) {}

// Listens through listen_tcp on the runtime's worker executor and turns its error code into an
// Error carrying the system message.
HttpServer HttpServer::bind(const tcp::endpoint& endpoint, Router router,
                            HttpServerOptions options) {
  asio::any_io_executor executor = worker_executor();
  error_code ec;
  tcp::acceptor acceptor = listen_tcp(executor, endpoint, ec);
  if (ec) throw Error(ec.message());
  return HttpServer(std::move(executor), std::move(acceptor), std::move(router), options);
}

tcp::endpoint HttpServer::local_endpoint() const { return acceptor_.local_endpoint(); }

awaitable<void> HttpServer::serve() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    // Each accepted socket gets a new strand of the worker executor. One connection's work is
    // serialized on its strand, while different connections run in parallel.
    auto [ec, socket] = co_await acceptor_.async_accept(
        asio::any_io_executor(asio::make_strand(executor_)), kNoThrow);
    if (ec) {
      if (accept_error_concerns_one_connection(ec)) continue;
      LOG_ERROR("accept error: {}", ec.message());
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    error_code peer_ec;
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // reset before we got to it
    // The task runs on the socket's strand with its own copies of the router pointer and options.
    spawn(socket.get_executor(), serve_connection(std::move(socket), peer, router_, options_));
  }
}

}  // namespace platform
