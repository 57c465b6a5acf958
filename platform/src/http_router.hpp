// Requests, answers and the routing table of the HTTP server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/http_cors.hpp"

namespace platform {

// Request bodies up to this size are read; one byte more answers 413, over HTTP/1.1 (with a
// Content-Length or chunked) and HTTP/2 alike.
inline constexpr std::size_t kMaxRequestBody = 2 * 1024 * 1024;

// One request as its handler sees it, whichever HTTP version carried it. The handler owns it
// and may move the body out.
struct Request {
  // Method, raw target (path and query exactly as sent) and header fields. Over HTTP/2 the
  // version is 20 and the fields are the regular headers plus Host from :authority.
  boost::beast::http::request_header<> head;
  std::string body;
  // The rest of the path under a wildcard route, percent-decoded and valid UTF-8 (it may hold
  // "/", ".." or NUL); empty for exact routes.
  std::string capture;
  boost::asio::ip::tcp::endpoint peer;

  boost::beast::http::verb method() const { return head.method(); }
  std::string_view target() const { return head.target(); }
  // The target's path without the query, still percent-encoded.
  std::string_view path() const;
  // The first field named `name`, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// An immutable body shared with its owner instead of copied.
using SharedBody = std::shared_ptr<const std::string>;

struct Response {
  using Body = std::variant<std::string, SharedBody>;

  boost::beast::http::status status = boost::beast::http::status::ok;
  // Sent as Content-Type unless empty.
  std::string content_type;
  Body body;
  // Further header fields, sent as they are. The server writes Content-Type, Content-Length
  // and Date itself.
  boost::beast::http::fields headers;

  // The body bytes, wherever they live (a null SharedBody is empty).
  std::string_view body_view() const { return view(body); }
  static std::string_view view(const Body& body);

  static Response empty(boost::beast::http::status status);
  // "text/plain; charset=utf-8".
  static Response text(boost::beast::http::status status, std::string body);
  // 200 "application/json".
  static Response json(std::string body);
};

// Handlers run on their connection's strand, many at once across connections; whatever they
// capture must be safe to use from several threads.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Why the server answered a request without (or instead of) its handler.
enum class Refusal {
  NotFound,          // no route has the path: 404, empty
  MethodNotAllowed,  // the path is routed, not for this method: 405, empty, with Allow
  BadPath,           // the wildcard capture is malformed or not UTF-8 once decoded: 400
  BodyTooLarge,      // the body is over kMaxRequestBody: 413
  BadBody,           // the body could not be read (e.g. broken chunked framing): 400
  HandlerFailed,     // the handler threw: 500, empty
};

// Builds the answer to a refusal; `detail` says what was wrong (empty for NotFound,
// MethodNotAllowed and HandlerFailed).
using RefusalWriter = std::function<Response(Refusal refusal, std::string_view detail)>;

// The server's own answers: the statuses above, with short plain-text bodies for BadPath
// ("Invalid URL: " and the detail), BodyTooLarge ("Failed to buffer the request body: length
// limit exceeded") and BadBody ("Failed to buffer the request body: " and the detail).
Response default_refusal(Refusal refusal, std::string_view detail);

// The routing table: exact paths, and paths ending in one wildcard segment ("/files/*key"),
// both matched on the raw path (before percent-decoding), the query left out. An exact path
// wins over a wildcard; among wildcards the longest prefix wins; a wildcard needs at least one
// byte to capture. Built once, then shared read-only by every connection.
class Router {
 public:
  // Adds `handler` for `method` on `pattern`. Throws std::invalid_argument for a pattern that
  // does not start with "/", has a "*" outside its last segment, or is already routed for
  // `method`.
  Router& route(boost::beast::http::verb method, std::string_view pattern, Handler handler);

  // Answers preflights to any path itself and adds the CORS headers to every other answer,
  // refusals included.
  Router& layer(PermissiveCors cors);

  // Replaces default_refusal for this router's refusals.
  Router& on_refusal(RefusalWriter writer);

  // What the router makes of a request head, before any body is read.
  struct Resolution {
    const Handler* handler = nullptr;  // the route's handler, when the request goes to one
    std::string capture;               // the decoded wildcard capture for that handler
    std::optional<Response> answer;    // otherwise the whole answer (preflight or refusal)
  };
  Resolution resolve(const boost::beast::http::request_header<>& head) const;

  // The answer to a refusal the server decides on (body too large, unreadable).
  Response refuse(Refusal refusal, std::string_view detail) const;

  // Runs `handler`, turning an exception it throws into HandlerFailed (logged at ERROR).
  boost::asio::awaitable<Response> respond(const Handler& handler, Request request) const;

 private:
  struct Method {
    boost::beast::http::verb verb;
    Handler handler;
  };
  struct Entry {
    std::string path;  // the exact path, or a wildcard's prefix up to and including its "/"
    bool wildcard = false;
    std::vector<Method> methods;
  };

  const Entry* find(std::string_view path) const;
  Response finish(Response response) const;

  std::vector<Entry> entries_;
  bool cors_ = false;
  RefusalWriter refusal_writer_;
};

}  // namespace platform
