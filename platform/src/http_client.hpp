// Outgoing HTTP requests for coroutines: one awaitable call per request, answered with the
// status, the body and a readable error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// A longer answer body fails the request; it is never cut short silently.
inline constexpr std::size_t kMaxResponseBody = 8 * 1024 * 1024;

// No time limit of ours: as a request's limit, libcurl then only bounds the connection set-up
// (300 s) and lets an established exchange run for as long as the server takes; as its connect
// limit, the set-up gets those 300 s.
inline constexpr std::chrono::milliseconds kNoTimeout{0};

enum class HttpMethod { get, post };

// Request header fields in the order they are sent, as (name, value).
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  unsigned status = 0;
  std::string_view reason;   // our standard phrase for `status`; empty when it has none
  std::string content_type;  // the answer's Content-Type field; empty when it sent none
  std::string body;          // the whole body, at most kMaxResponseBody bytes

  bool success() const { return status >= 200 && status <= 299; }
};

// A request that got no complete answer. `message` reads
//   "error sending request for url (URL): DETAIL"        when no status line arrived,
//   "error reading response body for url (URL): DETAIL"  when the failure came after it,
// with URL as the caller gave it and DETAIL libcurl's fixed text for the failure
// ("Couldn't connect to server", "Timeout was reached", "Unsupported protocol",
// "URL using bad/illegal format or missing URL", ...) or one of ours
// ("response body is larger than 8388608 bytes", "the HTTP client was shut down",
// "invalid header field ...").
struct HttpError {
  std::string message;
};

using HttpResult = boost::system::result<HttpResponse, HttpError>;

// HttpResult::value() on an error throws platform::Error with the message.
[[noreturn]] void throw_exception_from_error(const HttpError& error,
                                             const boost::source_location& location);

// The standard reason phrase of a status code ("OK", "Not Found"); empty for a code that
// has none (299).
std::string_view reason_phrase(unsigned status);

// The status as logged: "404 Not Found", or "299 <unknown status code>".
std::string format_status(unsigned status);

// An HTTP/HTTPS client. It owns one transfer thread that drives every request of this
// client (libcurl multi interface, with connection reuse); each request resumes its
// coroutine on that coroutine's own executor. `request` may be called from any thread,
// by any number of coroutines at once. Destroying the client ends the requests still in
// flight: their coroutines resume with an error. An execution context (io_context, thread
// pool) may go first: at its shutdown, the coroutines of it still waiting for an answer are
// destroyed with its other pending work (a client owned by such a frame with them), and no
// answer is handed to it afterwards.
// Every request: http and https only, redirects are not followed (a 302 is an answer),
// the path is sent as given (no removal of "." or ".." segments; callers encode their own
// segments), libcurl's proxy variables are honoured (http_proxy in lower case only,
// https_proxy, all_proxy, no_proxy).
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `timeout` bounds the whole exchange, connection to last body byte; kNoTimeout lifts it.
  // `connect_timeout` bounds only the connection set-up (TCP, and TLS for https), so a host
  // that never answers the connection fails early while a slow answer on an established
  // connection still gets all of `timeout`; kNoTimeout leaves libcurl's 300 s. The shorter of
  // the two ends a connection attempt. A POST carries `body` (possibly empty); a GET carries it
  // when it is not empty. No Content-Type is sent unless `headers` names one.
  boost::asio::awaitable<HttpResult> request(HttpMethod method, std::string url,
                                             HttpHeaders headers = {}, std::string body = {},
                                             std::chrono::milliseconds timeout = kNoTimeout,
                                             std::chrono::milliseconds connect_timeout =
                                                 kNoTimeout);

  // POST of a JSON text with "content-type: application/json".
  boost::asio::awaitable<HttpResult> post_json(std::string url, std::string json,
                                               std::chrono::milliseconds timeout = kNoTimeout);

 private:
  class Engine;
  std::unique_ptr<Engine> engine_;
};

// The process-wide client, for callers that send the odd request and should not start a
// transfer thread of their own (snapshot-record forwarding, island seeding, registration).
// Made on first use and never destroyed, so requests still running at exit stay safe.
HttpClient& shared_http_client();

}  // namespace platform
