/*
 * Carries one TCP connection through an nghttp2 server session. Socket bytes go to
 * nghttp2_session_mem_recv, which calls back into Http2Session to build each stream's head and
 * body. When a request ends, a coroutine runs its handler, and the Response is submitted with
 * read_body feeding the body. write_loop drains nghttp2_session_mem_send into batched socket
 * writes and sleeps on a timer that wake() cancels, while watch() sends GOAWAY after idleness and
 * closes a connection whose writes stall. Every task shares one strand, so buffered_,
 * running_handlers_ and the flags need no lock.
 */
#include "platform/http2_session.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/runtime.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// With this token a failed operation hands back its error code in a tuple instead of throwing, so
// each loop checks ec and stops.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Advertised to the client in the SETTINGS frame that run submits first.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Output is gathered up to about this much before each socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;

// Header fields that are about one HTTP/1.1 connection and must not appear in HTTP/2
// (RFC 9113, section 8.2.2).
bool is_connection_specific(http::field name) {
  // answer drops these names from a handler's response headers instead of passing them to nghttp2.
  return name == http::field::connection || name == http::field::keep_alive ||
         name == http::field::proxy_connection || name == http::field::transfer_encoding ||
         name == http::field::upgrade;
}

// The views only need to live until nghttp2_submit_response returns; nghttp2_nv takes non-const
// pointers, hence the casts.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  // nghttp2 copies both (and lower-cases the name) when the response is submitted.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// A view of nghttp2's own buffer, valid only while the callback that received it runs.
std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One HTTP/2 connection. Everything runs on the socket's strand: the writer (run), the
// reader, the watchdog and the handlers of the connection's streams; the tasks other than
// run hold the session alive through their first parameter.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // Creates the nghttp2 server session with `this` as its user data, which the callbacks below
  // cast back; throws std::bad_alloc if nghttp2 cannot create it.
  Http2Session(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const Router> router,
               HttpServerOptions options);
  ~Http2Session() { nghttp2_session_del(session_); }
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // The writer task. `received` holds the bytes read before this session existed (the preface
  // among them) and is fed to nghttp2 before any socket read.
  awaitable<void> run(std::string received);

  // nghttp2 callbacks; a negative result is NGHTTP2_ERR_CALLBACK_FAILURE or similar.
  int on_begin_headers(const nghttp2_frame& frame);
  int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame& frame);
  int on_data_chunk(std::int32_t stream_id, std::string_view data);
  // Releases the stream's buffered bytes and drops its record; a handler still running for it then
  // finds no stream and discards its response.
  int on_stream_close(std::int32_t stream_id);

 private:
  // Held through unique_ptr so its address stays fixed while streams_ rehashes: answer hands that
  // address to nghttp2 as the body's data source.
  struct Stream {
    http::request_header<> head;
    std::string body;
    // The router's capture from resolution, moved into the Request.
    std::string capture;
    const Handler* handler = nullptr;  // set once the head is routed to a handler
    // A response was submitted. One submitted before the request ended (a refusal) is not
    // followed by RST_STREAM(NO_ERROR): curl 7.88 drops a response when the reset arrives in
    // the same read. The rest of such a body is read and dropped; clients stop sending once
    // they see the answer.
    bool answered = false;
    Response response;     // the response being sent
    std::size_t sent = 0;  // body bytes handed to nghttp2 so far
    std::size_t held = 0;  // body bytes counted in buffered_ for this stream
  };

  // nghttp2's data-provider callback for a response body; it reads the Stream given in
  // source->ptr.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*);

  // Null for a stream that was refused at its first HEADERS frame or has already closed.
  Stream* find(std::int32_t stream_id);
  void on_request_head(std::int32_t stream_id, Stream& stream);
  void on_request_end(std::int32_t stream_id, Stream& stream);
  void answer(std::int32_t stream_id, Stream& stream, Response response);
  awaitable<void> run_handler(std::shared_ptr<Http2Session> self, std::int32_t stream_id,
                              const Handler* handler, Request request, std::size_t held);
  void refuse(std::int32_t stream_id);
  void release(Stream& stream);
  awaitable<void> read_loop(std::shared_ptr<Http2Session> self);
  awaitable<void> watch(std::shared_ptr<Http2Session> self);
  awaitable<void> write_loop();
  void wake();
  void close();

  tcp::socket socket_;
  tcp::endpoint peer_;
  std::shared_ptr<const Router> router_;
  HttpServerOptions options_;
  nghttp2_session* session_ = nullptr;

  // Only request streams admitted by on_begin_headers get an entry.
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  // Request body bytes held now, over every stream and running handler (at most
  // kMaxBufferedRequestBodies).
  std::size_t buffered_ = 0;

  std::array<std::uint8_t, 16 * 1024> read_buffer_;
  std::vector<std::uint8_t> write_buffer_;  // reused for every write
  asio::steady_timer wake_timer_;           // the writer waits on it for more output
  // Set by wake() so that a wake arriving while the writer is busy writing rather than waiting on
  // wake_timer_ is not lost; cancelling a timer that nobody waits on does nothing.
  bool wake_pending_ = false;
  asio::steady_timer watchdog_;

  // Once set, the writer ends as soon as it has nothing left to send.
  bool read_closed_ = false;
  // Set by close(); the loops and finishing handlers test it after each suspension.
  bool finished_ = false;
  bool terminated_ = false;  // GOAWAY queued for idleness
  bool writing_ = false;
  Clock::time_point writing_since_;
  Clock::time_point last_activity_;  // last byte moved or handler finished
  // While above zero, watch keeps pushing the idle deadline forward, so a slow handler does not
  // make the connection look idle.
  unsigned running_handlers_ = 0;
};

// The user data given to nghttp2_session_server_new is the session itself.
Http2Session& session_of(void* user) { return *static_cast<Http2Session*>(user); }

// These trampolines forward to the members; every member returns 0, so none of them makes nghttp2
// fail the session.
int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return session_of(user).on_begin_headers(*frame);
}

int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                 std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                 void* user) {
  return session_of(user).on_header(*frame, as_text(name, namelen), as_text(value, valuelen));
}

int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return session_of(user).on_frame_recv(*frame);
}

int on_data_chunk_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t len, void* user) {
  return session_of(user).on_data_chunk(stream_id, as_text(data, len));
}

int on_stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  return session_of(user).on_stream_close(stream_id);
}

// Built once; nghttp2 copies it into every session.
const nghttp2_session_callbacks* callbacks() {
  // Built on the first call (thread-safe static initialisation) and never freed.
  static const nghttp2_session_callbacks* const built = [] {
    nghttp2_session_callbacks* c = nullptr;
    if (nghttp2_session_callbacks_new(&c) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, on_begin_headers_cb);
    nghttp2_session_callbacks_set_on_header_callback(c, on_header_cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, on_frame_recv_cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, on_data_chunk_cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, on_stream_close_cb);
    return c;
  }();
  return built;
}

Http2Session::Http2Session(tcp::socket socket, tcp::endpoint peer,
                           std::shared_ptr<const Router> router, HttpServerOptions options)
    : socket_(std::move(socket)),
      peer_(std::move(peer)),
      router_(std::move(router)),
      options_(options),
      wake_timer_(socket_.get_executor()),
      watchdog_(socket_.get_executor()) {
  if (nghttp2_session_server_new(&session_, callbacks(), this) != 0) throw std::bad_alloc();
}

Http2Session::Stream* Http2Session::find(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int Http2Session::on_begin_headers(const nghttp2_frame& frame) {
  // Only a HEADERS frame that opens a request creates a record; trailers arrive with a different
  // category.
  if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    // The budget is already used up, so the new stream is refused before any of its bytes are
    // held.
    if (buffered_ >= kMaxBufferedRequestBodies) {
      // No record: its headers and data are passed over.
      refuse(frame.hd.stream_id);
      return 0;
    }
    streams_.emplace(frame.hd.stream_id, std::make_unique<Stream>());
  }
  return 0;
}

void Http2Session::refuse(std::int32_t stream_id) {
  // REFUSED_STREAM tells the client the request was not processed; wake() gets the frame written.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
  wake();
}

void Http2Session::release(Stream& stream) {
  // Zeroing `held` makes a second release a no-op, e.g. on_data_chunk releasing an oversized body
  // and on_stream_close releasing the same stream later.
  buffered_ -= stream.held;
  stream.held = 0;
}

int Http2Session::on_header(const nghttp2_frame& frame, std::string_view name,
                            std::string_view value) {
  // Trailers (a second HEADERS frame) are read and dropped.
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = find(frame.hd.stream_id);
  if (stream == nullptr) return 0;
  if (name == ":method") {
    stream->head.method_string(value);
  } else if (name == ":path") {
    stream->head.target(value);
  } else if (name == ":authority") {
    // Handlers see a Host field over both versions. Pseudo-headers come first, so a Host
    // field the client sends as well replaces this one below.
    stream->head.insert(http::field::host, value);
  } else if (!name.starts_with(':')) {
    if (name == "host") stream->head.erase(http::field::host);
    stream->head.insert(name, value);
  }
  return 0;
}

int Http2Session::on_frame_recv(const nghttp2_frame& frame) {
  // SETTINGS, PING, WINDOW_UPDATE and the rest are nghttp2's own business.
  if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = find(frame.hd.stream_id);
  if (stream == nullptr) return 0;
  // A HEADERS frame with END_STREAM both routes the head and ends the request; trailers with
  // END_STREAM only end it.
  if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    on_request_head(frame.hd.stream_id, *stream);
  }
  if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) on_request_end(frame.hd.stream_id, *stream);
  return 0;
}

void Http2Session::on_request_head(std::int32_t stream_id, Stream& stream) {
  // Beast encodes versions as major*10+minor, so 20 is HTTP/2.0.
  stream.head.version(20);
  Router::Resolution resolution = router_->resolve(stream.head);
  // The router answered on its own; the stream keeps no handler, and on_data_chunk drops any body
  // that follows.
  if (resolution.answer) {
    answer(stream_id, stream, std::move(*resolution.answer));
    return;
  }
  // nghttp2 has checked that a content-length is a number and will match the DATA frames.
  if (auto length = stream.head.find(http::field::content_length); length != stream.head.end()) {
    std::uint64_t declared = 0;
    const std::string_view text = length->value();
    // A value past 2^64-1, such as twenty nines, gives result_out_of_range and is refused like any
    // value above kMaxRequestBody.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (ec == std::errc::result_out_of_range || declared > kMaxRequestBody) {
      answer(stream_id, stream, router_->refuse(Refusal::BodyTooLarge, {}));
      return;
    }
  }
  stream.handler = resolution.handler;
  stream.capture = std::move(resolution.capture);
}

int Http2Session::on_data_chunk(std::int32_t stream_id, std::string_view data) {
  Stream* stream = find(stream_id);
  // Data for refused or already answered streams is dropped without being counted.
  if (stream == nullptr || stream->answered) return 0;
  // Subtracting keeps the test from overflowing; body.size() never exceeds kMaxRequestBody.
  // Example: with 1000 bytes held, a chunk passes only if it is at most kMaxRequestBody - 1000
  // bytes.
  if (data.size() > kMaxRequestBody - stream->body.size()) {
    stream->body = {};
    release(*stream);
    answer(stream_id, *stream, router_->refuse(Refusal::BodyTooLarge, {}));
    return 0;
  }
  // Keeps buffered_ at or below kMaxBufferedRequestBodies, the same subtraction-first form as
  // above.
  if (data.size() > kMaxBufferedRequestBodies - buffered_) {
    stream->body = {};
    release(*stream);
    stream->answered = true;  // the rest of its data is passed over
    refuse(stream_id);
    return 0;
  }
  stream->body.append(data);
  stream->held += data.size();
  buffered_ += data.size();
  return 0;
}

void Http2Session::on_request_end(std::int32_t stream_id, Stream& stream) {
  // Nothing runs for a refused stream, a router answer or a stream whose head was never routed.
  if (stream.answered || stream.handler == nullptr) return;
  Request request;
  request.head = std::move(stream.head);
  request.body = std::move(stream.body);
  request.capture = std::move(stream.capture);
  request.peer = peer_;
  // Clearing the handler means a later END_STREAM cannot start it a second time.
  const Handler* handler = std::exchange(stream.handler, nullptr);
  ++running_handlers_;
  // The body counts until its handler is done with it.
  const std::size_t held = std::exchange(stream.held, 0);
  spawn(socket_.get_executor(),
        run_handler(shared_from_this(), stream_id, handler, std::move(request), held));
}

awaitable<void> Http2Session::run_handler(std::shared_ptr<Http2Session> /*alive*/,
                                          std::int32_t stream_id, const Handler* handler,
                                          Request request, std::size_t held) {
  // Runs on the session's strand; the session stays alive through the first parameter even if the
  // socket closes meanwhile.
  Response response = co_await router_->respond(*handler, std::move(request));
  buffered_ -= held;
  --running_handlers_;
  last_activity_ = Clock::now();
  // After close() the socket is gone, so the response is not submitted.
  if (finished_) co_return;
  Stream* stream = find(stream_id);
  if (stream == nullptr) co_return;  // the client reset it meanwhile
  answer(stream_id, *stream, std::move(response));
}

void Http2Session::answer(std::int32_t stream_id, Stream& stream, Response response) {
  stream.answered = true;
  stream.response = std::move(response);
  const Response& r = stream.response;
  const std::string_view body = r.body_view();

  // One digit per place, e.g. 404 gives '4', '0', '4'.
  const auto code = static_cast<unsigned>(r.status);
  const std::array<char, 3> status{static_cast<char>('0' + code / 100 % 10),
                                   static_cast<char>('0' + code / 10 % 10),
                                   static_cast<char>('0' + code % 10)};
  // 24 characters are enough for the 20 digits of the largest 64-bit size.
  std::array<char, 24> length_text;
  const auto length_end =
      std::to_chars(length_text.data(), length_text.data() + length_text.size(), body.size()).ptr;

  boost::container::small_vector<nghttp2_nv, 16> nv;
  nv.push_back(make_nv(":status", {status.data(), status.size()}));
  if (!r.content_type.empty()) nv.push_back(make_nv("content-type", r.content_type));
  // These statuses carry no content, so no content-length is sent for them.
  if (code != 204 && code != 304) {
    nv.push_back(
        make_nv("content-length",
                {length_text.data(), static_cast<std::size_t>(length_end - length_text.data())}));
  }
  // The date view is only valid until this thread calls http_date_now again, which is after
  // nghttp2 has copied it.
  nv.push_back(make_nv("date", http_date_now()));
  for (const auto& field : r.headers) {
    if (is_connection_specific(field.name())) continue;
    nv.push_back(make_nv(field.name_string(), field.value()));
  }

  // The Stream address stays valid until on_stream_close erases the record. With an empty body no
  // provider is passed, so the HEADERS frame ends the stream.
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Http2Session::read_body;
  nghttp2_submit_response(session_, stream_id, nv.data(), nv.size(),
                          body.empty() ? nullptr : &provider);
  wake();
}

ssize_t Http2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void*) {
  Stream& stream = *static_cast<Stream*>(source->ptr);
  const std::string_view body = stream.response.body_view();
  // Copies at most `length` bytes per call. Example: a 40000-byte body with length 16384 goes out
  // as 16384, 16384 and 7232 bytes, the last with EOF.
  const std::size_t n = std::min(length, body.size() - stream.sent);
  std::memcpy(buf, body.data() + stream.sent, n);
  stream.sent += n;
  if (stream.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Http2Session::on_stream_close(std::int32_t stream_id) {
  // The record may already be gone (a refused stream never had one); erase is then a no-op.
  if (Stream* stream = find(stream_id)) release(*stream);
  streams_.erase(stream_id);
  last_activity_ = Clock::now();
  return 0;
}

void Http2Session::wake() {
  wake_pending_ = true;
  wake_timer_.cancel();
}

// Sets finished_ first so the writer and watchdog, woken by the cancels, see it and stop.
void Http2Session::close() {
  finished_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  wake_timer_.cancel();
  watchdog_.cancel();
}

awaitable<void> Http2Session::run(std::string received) {
  auto self = shared_from_this();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  last_activity_ = Clock::now();

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(received.data());
  // Bytes read before this session existed are parsed before the reader starts, so they are
  // handled in order.
  if (nghttp2_session_mem_recv(session_, bytes, received.size()) < 0) {
    read_closed_ = true;  // nghttp2 has queued a GOAWAY saying why
  } else {
    spawn(socket_.get_executor(), read_loop(self));
  }
  // The watchdog runs even when the initial bytes were rejected, so an unread GOAWAY cannot hold
  // the connection open indefinitely.
  spawn(socket_.get_executor(), watch(self));
  co_await write_loop();
  close();
}

awaitable<void> Http2Session::read_loop(std::shared_ptr<Http2Session> /*alive*/) {
  while (!finished_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(read_buffer_), kNoThrow);
    if (ec || finished_) break;
    last_activity_ = Clock::now();
    // A negative result is a protocol error in the client's bytes; the reader stops and the writer
    // drains what nghttp2 queued.
    if (nghttp2_session_mem_recv(session_, read_buffer_.data(), n) < 0) break;
    // The callbacks may have queued frames (a SETTINGS ACK, WINDOW_UPDATE, a reset), so the writer
    // checks.
    wake();
  }
  read_closed_ = true;
  wake();
}

awaitable<void> Http2Session::write_loop() {
  while (!finished_) {
    write_buffer_.clear();
    // mem_send's data is only valid until the next call, so each chunk is copied; a batch may pass
    // kWriteBatch by up to one chunk.
    while (write_buffer_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      // A negative result is a fatal nghttp2 error; run then closes the connection.
      if (n < 0) co_return;
      if (n == 0) break;
      write_buffer_.insert(write_buffer_.end(), data, data + n);
    }

    if (!write_buffer_.empty()) {
      writing_ = true;
      writing_since_ = Clock::now();
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(write_buffer_), kNoThrow);
      writing_ = false;
      if (ec) co_return;
      last_activity_ = Clock::now();
      continue;
    }
    // Reading has ended and nothing is left to write, so the connection is done.
    if (read_closed_) co_return;
    // nghttp2 wants neither to read nor write, e.g. once a GOAWAY is sent and no stream remains.
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      co_return;
    }
    // Waits until wake() cancels the timer; an expiry at time_point::max() never comes.
    if (!wake_pending_) {
      wake_timer_.expires_at(Clock::time_point::max());
      co_await wake_timer_.async_wait(kNoThrow);
    }
    wake_pending_ = false;
  }
}

awaitable<void> Http2Session::watch(std::shared_ptr<Http2Session> /*alive*/) {
  const auto idle = options_.idle_timeout;
  while (!finished_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point deadline;
    // A write in progress is measured from its start, whatever else happens meanwhile.
    if (writing_) {
      deadline = writing_since_ + idle;
    } else if (running_handlers_ > 0) {
      deadline = now + idle;
    } else {
      deadline = last_activity_ + idle;
    }
    if (deadline <= now) {
      // A stalled write, or a second idle deadline after our GOAWAY, ends the connection without
      // further courtesy.
      if (writing_ || terminated_) {
        close();  // the client stopped reading, or ignored our GOAWAY
        co_return;
      }
      // Idle: say goodbye properly; the writer ends once the GOAWAY is out.
      terminated_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      wake();
      // Gives the client another full idle period to finish after the GOAWAY.
      deadline = now + idle;
    }
    watchdog_.expires_at(deadline);
    co_await watchdog_.async_wait(kNoThrow);
  }
}

}  // namespace

// The session is shared: run's frame and the reader, watchdog and handler tasks each hold a
// reference, so it lives until the last of them finishes.
awaitable<void> serve_http2(tcp::socket socket, std::string received, tcp::endpoint peer,
                            std::shared_ptr<const Router> router, HttpServerOptions options) {
  auto session =
      std::make_shared<Http2Session>(std::move(socket), peer, std::move(router), options);
  co_await session->run(std::move(received));
}

std::string_view http_date_now() {
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // -1 forces a format on the thread's first call.
  thread_local std::time_t shown = -1;
  // 29 characters is exactly the length of the fixed-width format, e.g. "Sun, 06 Nov 1994 08:49:37
  // GMT"; format_to_n never writes more.
  thread_local std::array<char, 29> text;
  const std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    fmt::format_to_n(text.data(), text.size(), "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                     kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
    shown = now;
  }
  return {text.data(), text.size()};
}

}  // namespace platform
