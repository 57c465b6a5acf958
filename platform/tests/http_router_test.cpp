/*
 * Exercises Router without a network. resolve either returns a finished answer (not found, method
 * not allowed, bad URL, CORS preflight) or a handler with the decoded capture. The outcome helper
 * turns both into a status and a body, running handlers through respond on a private io_context.
 * The cases cover matching on the raw path, decoding and UTF-8 checks on captures, the Allow list,
 * the permissive CORS layer, a replaced refusal writer and rejected route patterns.
 */
#include "platform/http_router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "test_support/captured_log.hpp"

namespace {

namespace http = boost::beast::http;
using boost::asio::awaitable;
using platform::Refusal;
using platform::Request;
using platform::Response;
using platform::Router;

// A handler that answers its own name and what it captured.
platform::Handler named(std::string name) {
  // name is captured by value, so each handler keeps its own copy after named returns; the body is
  // the name, a colon and the capture, e.g. "files:a/b".
  return [name](Request request) -> awaitable<Response> {
    co_return Response::text(http::status::ok, name + ":" + request.capture);
  };
}

awaitable<Response> throwing(Request) {
  throw std::runtime_error("boom");
  // The unreachable co_return makes this function a coroutine, so the exception is thrown when
  // respond runs the awaitable rather than when throwing is called.
  co_return Response{};
}

Router sample_router() {
  Router router;
  router.route(http::verb::get, "/health", named("health"))
      .route(http::verb::get, "/files/*key", named("files"))
      .route(http::verb::put, "/files/*key", named("put-files"))
      .route(http::verb::get, "/files/deep/*rest", named("deep"))
      .route(http::verb::get, "/files/special", named("special"))
      .route(http::verb::get, "/throw", throwing);
  return router;
}

http::request_header<> head(http::verb method, std::string_view target) {
  http::request_header<> h;
  h.method(method);
  h.target(target);
  h.version(11);
  return h;
}

// Runs respond to completion on a fresh single-threaded io_context; the completion ignores the
// exception pointer and keeps the response, so a throwing handler shows up only as the 500 that
// respond produces.
Response run(const Router& router, const platform::Handler& handler, Request request) {
  boost::asio::io_context io;
  Response out;
  boost::asio::co_spawn(io, router.respond(handler, std::move(request)),
                        [&](std::exception_ptr, Response r) { out = std::move(r); });
  io.run();
  return out;
}

// What came of a request: the handler's text for a routed one, else status and body.
struct Outcome {
  unsigned status;
  std::string body;
};

Outcome outcome(const Router& router, const http::request_header<>& h) {
  // resolve needs only the head: when answer is set the router replied itself and there is no
  // handler to run, otherwise handler and capture describe the matched route.
  Router::Resolution resolution = router.resolve(h);
  if (resolution.answer) {
    return {static_cast<unsigned>(resolution.answer->status),
            std::string(resolution.answer->body_view())};
  }
  EXPECT_NE(resolution.handler, nullptr);
  Request request;
  request.head = h;
  // capture is empty for routes without a wildcard, which is why "health:" has nothing after the
  // colon.
  request.capture = resolution.capture;
  Response response = run(router, *resolution.handler, std::move(request));
  return {static_cast<unsigned>(response.status), std::string(response.body_view())};
}

TEST(Router, ResolvesOnTheRawPath) {
  // Only the /throw case may log at error level; the last check expects exactly its one message.
  platform::log::CapturedLog log("error");
  const Router router = sample_router();
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // Matching uses the raw path: the query and an absolute-form prefix are dropped, but letter
  // case, a trailing slash and an encoded slash (/health%2F) all miss. Only the capture is
  // percent-decoded: %2F becomes a slash, %20 a space, + stays +, a NUL byte is kept (hence the
  // nine-byte string) and dot segments pass through untouched. Decoded bytes that are not valid
  // UTF-8, or a bad escape, give 400; an empty capture gives 404.
  const std::vector<Case> cases = {
      {http::verb::get, "/health", 200, "health:"},
      {http::verb::get, "/health?verbose=1&x", 200, "health:"},
      {http::verb::get, "http://node.example:7080/health?x", 200, "health:"},
      {http::verb::get, "/health/", 404, ""},
      {http::verb::get, "/Health", 404, ""},
      {http::verb::get, "/health%2F", 404, ""},
      {http::verb::get, "*", 404, ""},
      {http::verb::get, "/files/a/b", 200, "files:a/b"},
      {http::verb::get, "/files/a%2Fb?q=%FF", 200, "files:a/b"},
      {http::verb::get, "/files/x%00y", 200, std::string("files:x\0y", 9)},
      {http::verb::get, "/files/%C3%A9t%C3%A9", 200, "files:\xC3\xA9t\xC3\xA9"},
      {http::verb::get, "/files/a+b%20c", 200, "files:a+b c"},
      {http::verb::get, "/files/../etc/passwd", 200, "files:../etc/passwd"},
      {http::verb::get, "/files/%2E%2E/x", 200, "files:../x"},
      {http::verb::get, "/files/%FF", 400, "Invalid URL: the decoded path is not valid UTF-8"},
      {http::verb::get, "/files/%C0%AF", 400, "Invalid URL: the decoded path is not valid UTF-8"},
      {http::verb::get, "/files/%zz", 400, "Invalid URL: malformed percent-encoding in the path"},
      {http::verb::get, "/files/", 404, ""},
      {http::verb::get, "/files", 404, ""},
      {http::verb::put, "/files/k", 200, "put-files:k"},
      {http::verb::get, "/files/special", 200, "special:"},
      {http::verb::get, "/files/specialx", 200, "files:specialx"},
      {http::verb::get, "/files/deep/x/y", 200, "deep:x/y"},
      {http::verb::get, "/files/deepx", 200, "files:deepx"},
      {http::verb::post, "/health", 405, ""},
      {http::verb::options, "/health", 405, ""},
      {http::verb::get, "/throw", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    const Outcome got = outcome(router, head(c.method, c.target));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  EXPECT_EQ(log.messages(), std::vector<std::string>{"request handler failed: boom"});
}

TEST(Router, UnknownMethodTextIsNotAllowed) {
  http::request_header<> h = head(http::verb::get, "/health");
  // BREW has no Beast verb, yet a known path still answers 405 rather than 404 or 400.
  h.method_string("BREW");
  EXPECT_EQ(outcome(sample_router(), h).status, 405U);
}

TEST(Router, MethodNotAllowedListsThePathsMethods) {
  const Router router = sample_router();
  Router::Resolution r = router.resolve(head(http::verb::delete_, "/files/k"));
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(r.answer->status, http::status::method_not_allowed);
  EXPECT_EQ(r.answer->headers[http::field::allow], "GET, PUT");
}

TEST(Router, CorsLayerAnswersPreflightsAndMarksEveryAnswer) {
  Router with = sample_router();
  with.layer(platform::PermissiveCors{});
  const Router without = sample_router();

  // A preflight needs OPTIONS plus Origin; the layer answers it with 200 even though /nowhere has
  // no route, echoes the requested headers, uses "*" for origin and methods and sends no
  // credentials header.
  http::request_header<> preflight = head(http::verb::options, "/nowhere");
  preflight.set(http::field::origin, "https://app.example");
  preflight.set(http::field::access_control_request_method, "PUT");
  preflight.set(http::field::access_control_request_headers, "authorization, x-thing");

  Router::Resolution r = with.resolve(preflight);
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(r.answer->status, http::status::ok);
  EXPECT_EQ(r.answer->headers[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(r.answer->headers[http::field::access_control_allow_methods], "*");
  EXPECT_EQ(r.answer->headers[http::field::access_control_allow_headers], "authorization, x-thing");
  EXPECT_EQ(r.answer->headers.count(http::field::access_control_allow_credentials), 0U);

  // Without the layer the same request is an ordinary OPTIONS: 404 here, no CORS headers.
  Router::Resolution plain = without.resolve(preflight);
  ASSERT_TRUE(plain.answer);
  EXPECT_EQ(plain.answer->status, http::status::not_found);
  EXPECT_EQ(plain.answer->headers.count(http::field::access_control_allow_origin), 0U);

  // OPTIONS without Origin is no preflight even with the layer.
  Router::Resolution bare = with.resolve(head(http::verb::options, "/health"));
  ASSERT_TRUE(bare.answer);
  EXPECT_EQ(bare.answer->status, http::status::method_not_allowed);

  struct Seen {
    const char* what;
    Response response;
  };
  Request request;
  request.head = head(http::verb::get, "/health");
  // Three ways an answer is made: a routing refusal from resolve, a server refusal from refuse and
  // a handler's own response through respond. Each must carry the layer's origin and expose
  // headers.
  const std::vector<Seen> answers = {
      {"refusal", *with.resolve(head(http::verb::get, "/nowhere")).answer},
      {"server refusal", with.refuse(Refusal::BodyTooLarge, {})},
      {"handler answer", run(with, *with.resolve(request.head).handler, request)},
  };
  for (const auto& seen : answers) {
    SCOPED_TRACE(seen.what);
    EXPECT_EQ(seen.response.headers[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(seen.response.headers[http::field::access_control_expose_headers], "*");
    EXPECT_EQ(seen.response.headers.count(http::field::access_control_allow_credentials), 0U);
  }
  EXPECT_EQ(without.refuse(Refusal::BodyTooLarge, {})
                .headers.count(http::field::access_control_allow_origin),
            0U);
}

TEST(Router, RefusalWriterReplacesTheDefaults) {
  Router router = sample_router();
  // The writer replaces the default for every Refusal: it words BadBody with the detail and hands
  // every other kind to default_refusal, so BodyTooLarge keeps its stock body.
  router.on_refusal([](Refusal refusal, std::string_view detail) {
    if (refusal == Refusal::BadBody) {
      return Response::text(http::status::bad_request,
                            "Failed to parse the request body as JSON: " + std::string(detail));
    }
    return platform::default_refusal(refusal, detail);
  });
  const Response bad = router.refuse(Refusal::BadBody, "bad chunk");
  EXPECT_EQ(bad.status, http::status::bad_request);
  EXPECT_EQ(bad.body_view(), "Failed to parse the request body as JSON: bad chunk");
  EXPECT_EQ(router.refuse(Refusal::BodyTooLarge, {}).body_view(),
            "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(router.resolve(head(http::verb::get, "/nowhere")).answer->status,
            http::status::not_found);
}

TEST(Router, RejectsBadPatterns) {
  // Each is refused: no leading slash, a wildcard followed by another segment, a star inside a
  // segment and two stars in one segment.
  for (std::string_view pattern : {"health", "/a/*b/c", "/a*", "/*a*b"}) {
    SCOPED_TRACE(pattern);
    Router router;
    EXPECT_THROW(router.route(http::verb::get, pattern, named("x")), std::invalid_argument);
  }
  Router router;
  router.route(http::verb::get, "/a/*k", named("x"));
  // Registering the same wildcard again for the same method throws even with a new capture name,
  // while the same pattern under another method is accepted.
  EXPECT_THROW(router.route(http::verb::get, "/a/*other", named("y")), std::invalid_argument);
  EXPECT_NO_THROW(router.route(http::verb::put, "/a/*k", named("z")));
}

}  // namespace
