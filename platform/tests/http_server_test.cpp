/*
 * Runs the real HttpServer on its own loopback address per test and talks to it as clients would.
 * curl in a shell covers ordinary HTTP/1.1 and prior-knowledge h2c transfers; blocking raw sockets
 * send malformed or stalled input. Two small nghttp2 clients drive several concurrent HTTP/2
 * streams and uploads that arrive in controlled steps. TestServer owns a runtime and binds port 0,
 * so each test reads the chosen port from its endpoint. Every raw read is bounded by kPatience, so
 * a server that never answers or never closes fails the test instead of hanging it.
 */
#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/http2_session.hpp"
#include "run_command.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support/captured_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::asio::awaitable;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using platform::HttpServer;
using platform::HttpServerOptions;
using platform::Request;
using platform::Response;
using platform::Router;

constexpr std::chrono::seconds kPatience{20};

// ---- a server on its own loopback address --------------------------------------------------

awaitable<void> serve_forever(HttpServer server) { co_await server.serve(); }

// A runtime with one server; the server lives in its serve task, which the runtime destroys.
class TestServer {
 public:
  // Binding port 0 lets the system pick a free port. The endpoint is read before the server is
  // moved into its serve task, after which this object can no longer reach it. runtime_ already
  // exists here, because members are initialised before the constructor body runs.
  TestServer(std::string_view address, Router router, HttpServerOptions options = {}) {
    HttpServer server = HttpServer::bind({make_address(address), 0}, std::move(router), options);
    endpoint_ = server.local_endpoint();
    platform::spawn(serve_forever(std::move(server)));
  }

  const tcp::endpoint& endpoint() const { return endpoint_; }
  std::string url(std::string_view target) const {
    return "http://" + endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port()) +
           std::string(target);
  }

 private:
  platform::Runtime runtime_{2};
  tcp::endpoint endpoint_;
};

// ---- curl --------------------------------------------------------------------------------

std::string shell_quote(std::string_view word) {
  // Nothing inside single quotes is special to a POSIX shell; each embedded quote closes the
  // quoting, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using platform::test_support::run_command;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "http_server_test.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which needs the writable buffer from data(); the
    // directory and everything in it go when the Scratch is destroyed.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~Scratch() { fs::remove_all(dir_); }
  fs::path operator/(std::string_view name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

struct CurlReply {
  unsigned status = 0;
  std::string headers;  // the final response's head
  std::string body;

  // The value of the first field `name` (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const {
    // Scans the stored head line by line, dropping the CR the -D file keeps, and compares field
    // names without regard to case; the value starts after the colon and any spaces, so
    // "Content-Length: 5" gives "5".
    std::istringstream lines(headers);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (boost::beast::iequals(std::string_view(line).substr(0, colon), name)) {
        return line.substr(line.find_first_not_of(' ', colon + 1));
      }
    }
    return std::nullopt;
  }
};

// One curl transfer; `@FILE` in an argument names `upload`, which is also standard input when
// `stdin_upload` is set.
CurlReply curl(const Scratch& scratch, std::vector<std::string> args, const std::string& url,
               const std::string& upload = {}, bool stdin_upload = false) {
  const fs::path body = scratch / "body", head = scratch / "head", file = scratch / "upload";
  // The upload file is written only when there is something to send or standard input must be
  // redirected, so a stdin upload always has a file to read.
  if (!upload.empty() || stdin_upload) std::ofstream(file, std::ios::binary) << upload;
  // -o and -D send the body and head to files, leaving the status code from -w as the only
  // standard output, which atoi then reads.
  std::string command = "curl -sS --max-time 30 -o " + shell_quote(body.string()) + " -D " +
                        shell_quote(head.string()) + " -w '%{http_code}'";
  for (auto& arg : args) {
    // The placeholder becomes curl's @path form, so --data-binary reads the upload file byte for
    // byte.
    if (arg == "@FILE") arg = fmt::format("@{}", file.string());
    command.append(" ").append(shell_quote(arg));
  }
  command.append(" ").append(shell_quote(url));
  if (stdin_upload) command.append(" < ").append(shell_quote(file.string()));
  CurlReply reply;
  reply.status = static_cast<unsigned>(std::atoi(run_command(command).c_str()));
  reply.body = read_file(body);
  std::string heads = read_file(head);
  // Interim answers (100 Continue) come first; keep the last head.
  const auto last = heads.rfind("HTTP/", heads.size() > 5 ? heads.size() - 5 : 0);
  // The search starts at size minus 5, the last place a five-byte "HTTP/" can begin, and walks
  // back to the final head: "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n..." keeps only the
  // part from the second HTTP/.
  reply.headers = last == std::string::npos ? heads : heads.substr(last);
  // Removing both files means a transfer that writes nothing reads back as empty, never as an
  // earlier call's reply.
  fs::remove(body);
  fs::remove(head);
  return reply;
}

struct Protocol {
  const char* name;
  const char* flag;
};
// Table-driven tests run each case once per entry: plain HTTP/1.1, and HTTP/2 over cleartext with
// prior knowledge, so no upgrade exchange is involved.
const Protocol kProtocols[] = {{"HTTP/1.1", "--http1.1"}, {"h2c", "--http2-prior-knowledge"}};

// ---- raw sockets, for what curl will not send ---------------------------------------------

// Connects a blocking TCP socket (a new one unless `fd` is given) to `endpoint`, with a guard
// on every read.
int connect_to(const tcp::endpoint& endpoint, int fd = -1) {
  // Only IPv4 endpoints are handled, matching the 127.0.0.x addresses the tests bind; a given fd
  // is one created earlier, as the accept-failure test does before descriptors run out.
  if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port());
  address.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  // With this receive timeout a server that neither answers nor closes makes recv fail after
  // kPatience, which read_until_closed reports as false.
  timeval guard{kPatience.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  return fd;
}

// Reads until the peer closes; false when the guard time ran out first.
bool read_until_closed(int fd, std::string& into) {
  char chunk[4096];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero bytes means an orderly close; an error counts as closed only for ECONNRESET, since a
    // server closing with unread input may reset the connection, while the timeout error gives
    // false.
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    into.append(chunk, static_cast<std::size_t>(n));
  }
}

struct RawReply {
  std::string bytes;
  bool closed_by_server = false;  // end of stream (or reset) before the guard time ran out
};

// Sends `request` (then ends our side when `half_close`) and reads until the server closes
// the connection.
RawReply raw_exchange(const tcp::endpoint& endpoint, std::string_view request,
                      bool half_close = false) {
  const int fd = connect_to(endpoint);
  if (!request.empty()) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
  }
  // Half-closing tells the server no more bytes follow, so a body declared longer than what was
  // sent ends as a partial message instead of waiting for a timeout.
  if (half_close) ::shutdown(fd, SHUT_WR);
  RawReply reply;
  reply.closed_by_server = read_until_closed(fd, reply.bytes);
  ::close(fd);
  return reply;
}

// An HTTP/2 client that sends several GET requests at once on one connection and waits for
// all answers; curl 7.88 cannot reuse a prior-knowledge connection.
class Http2Client {
 public:
  struct Reply {
    unsigned status = 0;
    std::string body;
  };

  // Every request is queued before the socket is connected, so the first send loop writes the
  // preface, SETTINGS and all HEADERS frames together and the server sees the streams at once. The
  // loop then alternates flushing pending frames with one blocking recv until every stream has
  // closed.
  std::vector<Reply> get_all(const tcp::endpoint& endpoint, const std::vector<std::string>& paths) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

    const std::string authority = endpoint.address().to_string();
    std::vector<std::int32_t> ids;
    for (const auto& path : paths) {
      const nghttp2_nv nv[] = {nv_of(":method", "GET"), nv_of(":scheme", "http"),
                               nv_of(":authority", authority), nv_of(":path", path)};
      // Ids are kept in request order, so reading replies_ by id returns the answers in the same
      // order as paths.
      ids.push_back(nghttp2_submit_request(session, nullptr, nv, std::size(nv), nullptr, nullptr));
    }
    const int fd = connect_to(endpoint);
    while (closed_ < paths.size()) {
      const std::uint8_t* data = nullptr;
      ssize_t n = 0;
      while ((n = nghttp2_session_mem_send(session, &data)) > 0) {
        EXPECT_EQ(::send(fd, data, static_cast<std::size_t>(n), 0), n);
      }
      std::uint8_t chunk[16384];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      // n holds the last mem_send result, negative on a session error; a recv of zero or less, or
      // mem_recv not consuming the whole chunk, also ends the exchange as a failure.
      if (n < 0 || got <= 0 ||
          nghttp2_session_mem_recv(session, chunk, static_cast<std::size_t>(got)) != got) {
        ADD_FAILURE() << "HTTP/2 exchange broke off";
        break;
      }
    }
    ::close(fd);
    nghttp2_session_del(session);
    std::vector<Reply> out;
    for (std::int32_t id : ids) out.push_back(replies_[id]);
    return out;
  }

 private:
  // The nv points at the caller's characters without copying them; lengths are passed explicitly,
  // so the strings need no terminator.
  static nghttp2_nv nv_of(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      // Only :status is kept, parsed with atoi into the reply of the frame's stream, creating that
      // entry on first use.
      static_cast<Http2Client*>(user)->replies_[frame->hd.stream_id].status = static_cast<unsigned>(
          std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str()));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    static_cast<Http2Client*>(user)->replies_[id].body.append(reinterpret_cast<const char*>(data),
                                                              len);
    return 0;
  }
  // Counts every stream closure whatever its error code; get_all stops once the count reaches the
  // number of requests.
  static int on_close(nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
    ++static_cast<Http2Client*>(user)->closed_;
    return 0;
  }

  std::map<std::int32_t, Reply> replies_;
  std::size_t closed_ = 0;
};

// An HTTP/2 client whose PUT streams send their bodies in steps: each stream sends what it
// has been given so far and waits for more, and ends when told.
class Http2Uploads {
 public:
  struct Upload {
    std::string pending;  // given, not yet handed to nghttp2
    bool end = false;
    bool closed = false;
    std::uint32_t close_code = 0;  // NGHTTP2_NO_ERROR, or the RST_STREAM code
    unsigned status = 0;
    std::size_t answered_bytes = 0;
  };

  explicit Http2Uploads(const tcp::endpoint& endpoint)
      : authority_(endpoint.address().to_string()), fd_(connect_to(endpoint)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // Windows far beyond what the echoed answers need, so they never wait for us.
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
    // The SETTINGS entry raises each stream's initial window; the connection-level window is
    // separate, so it is raised to the same size here.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
  }
  ~Http2Uploads() {
    ::close(fd_);
    nghttp2_session_del(session_);
  }

  // Opens a PUT stream to `path`; returns its id.
  std::int32_t open(const std::string& path) {
    const nghttp2_nv nv[] = {nv_of(":method", "PUT"), nv_of(":scheme", "http"),
                             nv_of(":authority", authority_), nv_of(":path", path)};
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    // The data provider makes nghttp2 pull the body through read_body with this object as user
    // data; uploads_[id] then creates the stream's record before any callback for it can run.
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nv, std::size(nv), &provider, nullptr);
    uploads_[id];
    return id;
  }
  void give(std::int32_t id, const std::string& bytes, bool end) {
    Upload& upload = uploads_[id];
    upload.pending += bytes;
    upload.end = end;
    // Bytes are only queued here; resume_data wakes a stream that read_body deferred, and nothing
    // goes out until run_until drives the session.
    nghttp2_session_resume_data(session_, id);
  }
  const Upload& upload(std::int32_t id) { return uploads_[id]; }

  // Exchanges frames until `done` holds; false when the connection broke off first.
  template <class F>
  bool run_until(F done) {
    // done is checked again after flushing and before the blocking recv, so a condition met by our
    // own sends, such as sent(id), returns without waiting for bytes the server may never send.
    while (!done()) {
      const std::uint8_t* data = nullptr;
      ssize_t n = 0;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
        if (::send(fd_, data, static_cast<std::size_t>(n), 0) != n) return false;
      }
      if (n < 0) return false;
      if (done()) return true;
      std::uint8_t chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0 || nghttp2_session_mem_recv(session_, chunk, static_cast<std::size_t>(got)) != got) {
        return false;
      }
    }
    return true;
  }

  // Every byte given so far to `id` has gone to the connection.
  bool sent(std::int32_t id) { return uploads_[id].pending.empty() && nghttp2_session_want_write(session_) == 0; }

 private:
  static nghttp2_nv nv_of(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Upload& upload = static_cast<Http2Uploads*>(user)->uploads_[id];
    // Hands over at most length bytes of what is pending; e.g. 70000 pending with length 16384
    // copies 16384 and leaves 53616 for later calls.
    const std::size_t n = std::min(length, upload.pending.size());
    std::memcpy(buf, upload.pending.data(), n);
    upload.pending.erase(0, n);
    // With nothing left and end set, EOF closes our side even when zero bytes were copied, as for
    // a final empty give; with nothing to send and no end, DEFERRED parks the stream until give
    // resumes it.
    if (upload.pending.empty() && upload.end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      static_cast<Http2Uploads*>(user)->uploads_[frame->hd.stream_id].status = static_cast<unsigned>(
          std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str()));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t*,
                     std::size_t len, void* user) {
    // Only the answer's length is kept, which is enough to compare each echo with what was
    // uploaded.
    static_cast<Http2Uploads*>(user)->uploads_[id].answered_bytes += len;
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    Upload& upload = static_cast<Http2Uploads*>(user)->uploads_[id];
    upload.closed = true;
    // The record stays in uploads_ after closing, so status and answered_bytes remain readable
    // once run_until returns.
    upload.close_code = code;
    return 0;
  }

  std::string authority_;
  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Upload> uploads_;
};

// ---- the routes the tests serve ------------------------------------------------------------

Router test_router() {
  // /whoami reports the peer address, the x-test header, the path without its query and whether a
  // Host header was seen; /shared answers with one shared immutable body plus an extra header;
  // /echo returns the request body; /throw fails inside its handler.
  Router router;
  router
      .route(
          http::verb::get, "/health",
          [](Request) -> awaitable<Response> { co_return Response::text(http::status::ok, "ok"); })
      .route(http::verb::get, "/files/*key",
             [](Request request) -> awaitable<Response> {
               co_return Response::text(http::status::ok, request.capture);
             })
      .route(http::verb::get, "/whoami",
             [](Request request) -> awaitable<Response> {
               co_return Response::text(
                   http::status::ok, request.peer.address().to_string() + " " +
                                         std::string(request.header("x-test").value_or("-")) + " " +
                                         std::string(request.path()) + " " +
                                         (request.header("Host") ? "host" : "no-host"));
             })
      .route(http::verb::get, "/shared",
             [](Request) -> awaitable<Response> {
               // The same immutable string backs every answer, and X-Extra shows that a custom
               // header is sent alongside it.
               static const auto shared = std::make_shared<const std::string>("shared bytes");
               Response response;
               response.content_type = "application/octet-stream";
               response.body = shared;
               response.headers.set("X-Extra", "yes");
               co_return response;
             })
      .route(http::verb::get, "/throw",
             [](Request) -> awaitable<Response> {
               throw std::runtime_error("handler broke");
               co_return Response{};
             })
      .route(http::verb::put, "/echo", [](Request request) -> awaitable<Response> {
        Response response;
        response.content_type = "application/octet-stream";
        // The buffered request body is moved into the response, so the echo matches byte for byte
        // what the server accepted.
        response.body = std::make_shared<const std::string>(std::move(request.body));
        co_return response;
      });
  return router;
}

// ---- tests ---------------------------------------------------------------------------------

TEST(HttpServer, RoutesOverBothProtocols) {
  platform::log::CapturedLog log("error");
  TestServer server("127.0.0.41", test_router());
  Scratch scratch;
  struct Case {
    std::vector<std::string> args;
    std::string target;
    unsigned status;
    std::string body;
    std::optional<std::string> allow = std::nullopt;
  };
  // Every case runs on both protocols and must carry a Content-Length equal to the body size, also
  // for the empty 404 and 500 bodies, plus a Date header; Allow is expected only on the 405.
  // --path-as-is stops curl from collapsing dot segments, so they reach the router.
  const std::vector<Case> cases = {
      {{}, "/health", 200, "ok"},
      {{}, "/health?verbose=1", 200, "ok"},
      {{}, "/nope", 404, ""},
      {{}, "/health/", 404, ""},
      {{"-X", "PUT"}, "/health", 405, "", "GET"},
      {{}, "/files/a%2Fb", 200, "a/b"},
      {{}, "/files/x%00y", 200, std::string("x\0y", 3)},
      {{}, "/files/%FF", 400, "Invalid URL: the decoded path is not valid UTF-8"},
      {{"--path-as-is"}, "/files/../health", 200, "../health"},
      {{"--path-as-is"}, "/files/./a/..", 200, "./a/.."},
      {{"-H", "X-Test: hello"}, "/whoami?q", 200, "127.0.0.1 hello /whoami host"},
      {{}, "/shared", 200, "shared bytes"},
      {{}, "/throw", 500, ""},
      {{"-X", "PUT", "--data-binary", "hello"}, "/echo", 200, "hello"},
  };
  for (const Protocol& protocol : kProtocols) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(protocol.name) + " " + c.target);
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), protocol.flag);
      const CurlReply reply = curl(scratch, args, server.url(c.target));
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(reply.header("allow"), c.allow);
      EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size()));
      EXPECT_TRUE(reply.header("date"));
      if (c.target == "/shared") {
        EXPECT_EQ(reply.header("x-extra"), "yes");
      }
    }
  }
}

TEST(HttpServer, BodyLimitOnEveryFraming) {
  TestServer server("127.0.0.42", test_router());
  Scratch scratch;
  struct Framing {
    const char* name;
    std::vector<std::string> args;
    bool from_stdin = false;
  };
  // "Expect:" with no value stops curl from sending Expect: 100-continue, and -T - streams
  // standard input, so no length is sent up front.
  const std::vector<Framing> framings = {
      {"HTTP/1.1 Content-Length", {"--http1.1", "-X", "PUT", "--data-binary", "@FILE"}},
      {"HTTP/1.1 Content-Length, no Expect",
       {"--http1.1", "-X", "PUT", "-H", "Expect:", "--data-binary", "@FILE"}},
      {"HTTP/1.1 chunked",
       {"--http1.1", "-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data-binary", "@FILE"}},
      {"h2c Content-Length", {"--http2-prior-knowledge", "-X", "PUT", "--data-binary", "@FILE"}},
      {"h2c without a length", {"--http2-prior-knowledge", "-T", "-"}, true},
  };
  // A body of exactly kMaxRequestBody bytes must echo back and one byte more must get 413, on
  // every framing, including those where the size only becomes known while reading.
  std::string body(platform::kMaxRequestBody, '\0');
  // The value changes from byte to byte and shifts every 4096 bytes, so a dropped, repeated or
  // reordered chunk would change the echo.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  for (const auto& framing : framings) {
    SCOPED_TRACE(framing.name);
    const CurlReply fits =
        curl(scratch, framing.args, server.url("/echo"), body, framing.from_stdin);
    EXPECT_EQ(fits.status, 200U);
    EXPECT_TRUE(fits.body == body) << "echoed " << fits.body.size() << " bytes";

    const CurlReply over =
        curl(scratch, framing.args, server.url("/echo"), body + "x", framing.from_stdin);
    EXPECT_EQ(over.status, 413U);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  }
}

TEST(HttpServer, KeepsConnectionsAlive) {
  TestServer server("127.0.0.43", test_router());
  // curl reports a new connection per transfer with %{num_connects}.
  const std::string out = run_command(
      "curl -sS --max-time 30 --http1.1 -o /dev/null -o /dev/null "
      "-w '%{http_code} %{num_connects}\\n' " +
      shell_quote(server.url("/health")) + " " + shell_quote(server.url("/files/k")));
  // "200 0" on the second line means that transfer opened no new connection, so the first
  // connection stayed open after its answer.
  EXPECT_EQ(out, "200 1\n200 0\n");

  // Several streams at once on one HTTP/2 connection.
  Http2Client client;
  // The answers come back in path order, because get_all reads them by stream id in submission
  // order.
  const auto replies =
      client.get_all(server.endpoint(), {"/health", "/files/a", "/nope", "/files/b"});
  ASSERT_EQ(replies.size(), 4U);
  const std::vector<std::pair<unsigned, std::string>> expected = {
      {200, "ok"}, {200, "a"}, {404, ""}, {200, "b"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(replies[i].status, expected[i].first) << i;
    EXPECT_EQ(replies[i].body, expected[i].second) << i;
  }
}

TEST(HttpServer, CorsHeadersOnlyWithTheLayer) {
  Router layered = test_router();
  layered.layer(platform::PermissiveCors{});
  TestServer with("127.0.0.44", std::move(layered));
  TestServer without("127.0.0.45", test_router());
  Scratch scratch;
  const std::vector<std::string> preflight = {"-X", "OPTIONS",
                                              "-H", "Origin: https://app.example",
                                              "-H", "Access-Control-Request-Method: PUT",
                                              "-H", "Access-Control-Request-Headers: content-type"};
  const std::vector<std::string> simple = {"-H", "Origin: https://app.example"};
  for (const Protocol& protocol : kProtocols) {
    SCOPED_TRACE(protocol.name);
    auto args = [&](std::vector<std::string> a) {
      a.insert(a.begin(), protocol.flag);
      return a;
    };

    // With the layer, a preflight is answered with 200 even on an unrouted path, and allow-headers
    // echoes the requested value.
    const CurlReply answered = curl(scratch, args(preflight), with.url("/snapshots/any"));
    EXPECT_EQ(answered.status, 200U);
    EXPECT_EQ(answered.header("access-control-allow-origin"), "*");
    EXPECT_EQ(answered.header("access-control-allow-methods"), "*");
    EXPECT_EQ(answered.header("access-control-allow-headers"), "content-type");
    EXPECT_EQ(answered.header("access-control-allow-credentials"), std::nullopt);

    const CurlReply normal = curl(scratch, args(simple), with.url("/health"));
    EXPECT_EQ(normal.status, 200U);
    EXPECT_EQ(normal.header("access-control-allow-origin"), "*");
    EXPECT_EQ(normal.header("access-control-expose-headers"), "*");

    // Without the layer the same preflight is just an OPTIONS request that /health does not route,
    // hence 405 and no CORS headers.
    const CurlReply refused = curl(scratch, args(preflight), without.url("/health"));
    EXPECT_EQ(refused.status, 405U);
    EXPECT_EQ(refused.header("access-control-allow-origin"), std::nullopt);
    const CurlReply plain = curl(scratch, args(simple), without.url("/health"));
    EXPECT_EQ(plain.status, 200U);
    EXPECT_EQ(plain.header("access-control-allow-origin"), std::nullopt);
    EXPECT_EQ(plain.header("access-control-expose-headers"), std::nullopt);
  }
}

TEST(HttpServer, RefusesMalformedRequests) {
  TestServer server("127.0.0.46", test_router());
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  // Each case is sent whole, then our side is closed; the server must answer with the listed
  // status line and body and then close. Ten declared bytes with three sent meet the half-close as
  // a partial message, and the 413 comes from the declared length because no body bytes are sent.
  const std::vector<Case> cases = {
      {"broken chunk size",
       "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: bad chunk"},
      {"body cut short", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: partial message"},
      {"declared length over the limit",
       "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large",
       "Failed to buffer the request body: length limit exceeded"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"head too large",
       "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply = raw_exchange(server.endpoint(), c.request, true);
    EXPECT_TRUE(reply.closed_by_server);
    EXPECT_TRUE(reply.bytes.starts_with(c.status_line + "\r\n")) << reply.bytes;
    // Matching the blank line plus the body checks the body exactly, and for an empty body that
    // nothing follows the head.
    EXPECT_TRUE(reply.bytes.ends_with("\r\n\r\n" + c.body)) << reply.bytes;
  }
}

TEST(HttpServer, ClosesConnectionsThatStall) {
  HttpServerOptions options;
  // raw_exchange does not half-close here, so each case below must be ended by the server through
  // one of these short timeouts.
  options.header_timeout = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::milliseconds(300);
  TestServer server("127.0.0.47", test_router(), options);
  const std::string empty_settings("\0\0\0\x04\0\0\0\0\0", 9);
  // GOAWAY, last stream 0, NO_ERROR.
  const std::string goaway("\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\0", 17);
  struct Case {
    const char* name;
    std::string sent;
    std::string answer_starts;
    std::string answer_ends = {};
  };
  // An empty answer_starts matches any reply, leaving only the closure to check; the answered case
  // must end with its ok body and the idle HTTP/2 connection with the GOAWAY frame above.
  const std::vector<Case> cases = {
      {"nothing sent", "", ""},
      {"head never finished", "GET /health HTTP/1.1\r\nHost: x\r\n", ""},
      {"HTTP/2 preface unfinished", "PRI * HTTP/2.0\r\n", ""},
      {"idle after an answer", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "\r\n\r\nok"},
      {"body stalls", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"idle HTTP/2 connection", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + empty_settings, "", goaway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply = raw_exchange(server.endpoint(), c.sent);
    EXPECT_TRUE(reply.closed_by_server);
    EXPECT_TRUE(reply.bytes.starts_with(c.answer_starts)) << reply.bytes;
    EXPECT_TRUE(reply.bytes.ends_with(c.answer_ends)) << reply.bytes;
  }
}

TEST(HttpServer, BindFailureCarriesTheSystemMessage) {
  platform::Runtime runtime(1);
  HttpServer taken = HttpServer::bind({make_address("127.0.0.48"), 0}, Router{});
  struct Case {
    const char* name;
    tcp::endpoint endpoint;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"address in use", taken.local_endpoint(), "Address already in use"},
      {"address not local", {make_address("192.0.2.1"), 0}, "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      HttpServer::bind(c.endpoint, Router{});
      ADD_FAILURE() << "bound";
    } catch (const platform::Error& e) {
      // The expected strings are the system's usual wording for those errors.
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Leaves the process without free descriptors while it lives, so accept fails with EMFILE.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    // /proc/self/fd lists the open descriptors; the highest plus 32 becomes the soft limit, e.g.
    // highest 9 gives 41, and dup then takes every free number below it until it fails.
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 32);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    while (true) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() { release(); }

  // Closing the held descriptors and restoring the saved limit lets accept succeed again; the
  // destructor calls this as well, and a second call has nothing left to close.
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(HttpServer, AcceptFailureIsLoggedAndAcceptingResumes) {
  platform::log::CapturedLog log("error");
  TestServer server("127.0.0.49", test_router());
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);  // made while there are descriptors
  DescriptorsExhausted exhausted;
  // The kernel completes this connection into the listen backlog while the server cannot accept
  // it; the failing accept is logged, and the test waits for that message.
  const int fd = connect_to(server.endpoint(), client);
  EXPECT_TRUE(log.wait_for_message("accept error: Too many open files", kPatience));
  exhausted.release();

  // The connection made meanwhile, and a new one, are both served once accepting resumes.
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
  std::string waited;
  EXPECT_TRUE(read_until_closed(fd, waited));
  ::close(fd);
  const RawReply fresh = raw_exchange(server.endpoint(), request);
  for (const std::string& answer : {waited, fresh.bytes}) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  }
  // Any number of repeated accept errors is allowed, but nothing else may be logged at error
  // level.
  for (const auto& message : log.messages())
    EXPECT_EQ(message, "accept error: Too many open files");
}

// One HTTP/2 connection holds at most its budget of request bodies: bodies that add up to it
// exactly are served; the stream that would hold one byte more is refused (REFUSED_STREAM)
// and the others go on; once their handlers are done, new streams are taken again.
TEST(HttpServer, Http2RequestBodiesOfOneConnectionStayWithinTheBudget) {
  platform::log::CapturedLog log("error");
  TestServer server("127.0.0.39", test_router());
  Http2Uploads uploads(server.endpoint());
  // a takes half, b one byte less and c one byte, so together they hold twice half; with a budget
  // of 1000 that is 500 + 499 + 1 = 1000.
  const std::size_t half = platform::kMaxBufferedRequestBodies / 2;
  const std::int32_t a = uploads.open("/echo");
  const std::int32_t b = uploads.open("/echo");
  uploads.give(a, std::string(half, 'a'), false);
  uploads.give(b, std::string(half - 1, 'b'), false);
  // Bodies stay open (end is false) so the server keeps holding them; a and b are fully written
  // before c and d are opened.
  ASSERT_TRUE(uploads.run_until([&] { return uploads.sent(a) && uploads.sent(b); }));
  const std::int32_t c = uploads.open("/echo");
  uploads.give(c, "c", false);  // exactly the budget
  ASSERT_TRUE(uploads.run_until([&] { return uploads.sent(c); }));
  const std::int32_t d = uploads.open("/echo");
  uploads.give(d, "d", false);  // one byte beyond it
  ASSERT_TRUE(uploads.run_until([&] { return uploads.upload(d).closed; }));
  EXPECT_EQ(uploads.upload(d).close_code, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_FALSE(uploads.upload(a).closed || uploads.upload(b).closed || uploads.upload(c).closed);

  // An empty final give ends each stream, so the handlers run and each echo must match the bytes
  // that stream sent.
  for (std::int32_t id : {a, b, c}) uploads.give(id, "", true);
  ASSERT_TRUE(uploads.run_until([&] {
    return uploads.upload(a).closed && uploads.upload(b).closed && uploads.upload(c).closed;
  }));
  EXPECT_EQ(uploads.upload(a).status, 200u);
  EXPECT_EQ(uploads.upload(a).answered_bytes, half);
  EXPECT_EQ(uploads.upload(b).answered_bytes, half - 1);
  EXPECT_EQ(uploads.upload(c).answered_bytes, 1u);

  // Once those handlers are done their bodies no longer count, so a new stream is accepted and
  // answered again.
  const std::int32_t e = uploads.open("/echo");
  uploads.give(e, "e", true);
  ASSERT_TRUE(uploads.run_until([&] { return uploads.upload(e).closed; }));
  EXPECT_EQ(uploads.upload(e).status, 200u);
}

}  // namespace
