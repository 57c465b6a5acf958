#include "platform/http_client.hpp"

#include "platform/error.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform {

namespace asio = boost::asio;

namespace {

using TransferHandler = asio::any_completion_handler<void(HttpResult)>;

// How long the transfer thread sleeps when nothing at all happens; libcurl's own timers
// and every new request or shutdown wake it sooner.
constexpr int kIdleWaitMs = 60'000;

constexpr std::string_view kBodyTooLarge = "response body is larger than 8388608 bytes";
static_assert(kMaxResponseBody == 8388608);
constexpr std::string_view kShutDown = "the HTTP client was shut down";

void init_curl_once() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    throw Error(fmt::format("libcurl could not be initialised: {}", curl_easy_strerror(code)));
  }
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

bool has_field(const HttpHeaders& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const auto& field) { return same_name(field.first, name); });
}

// A field name is a token; a CR or LF in a value would start a field or request of its own.
std::optional<std::string> check_field(const std::string& name, const std::string& value) {
  static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  auto token_char = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenSymbols.find(c) != std::string_view::npos;
  };
  if (name.empty() || !std::ranges::all_of(name, token_char)) {
    return fmt::format("invalid header field name \"{}\"", name);
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return fmt::format("invalid value for header field \"{}\"", name);
  }
  return std::nullopt;
}

class Transfer;

// The requests waiting to resume coroutines of one execution context (an io_context, a
// thread pool). While the context lives the gate is open and a finished transfer posts its
// handler through it; when the context shuts down, the gate closes and takes every waiting
// handler away, to be destroyed there with the context's own pending work. A coroutine
// frame suspended in a request (with the client it may own) is then destroyed like one
// waiting on a timer, and the transfer thread never touches a context that is gone.
struct ResumeGate {
  std::mutex mutex;
  bool open = true;                        // guarded by mutex
  std::unordered_set<Transfer*> waiting;   // guarded by mutex: submitted, not yet resumed
};

// Owns the gate of its execution context and closes it at the context's shutdown.
class ResumeGateService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ResumeGateService(asio::execution_context& context)
      : asio::execution_context::service(context), gate_(std::make_shared<ResumeGate>()) {}

  const std::shared_ptr<ResumeGate>& gate() const { return gate_; }

 private:
  void shutdown() override;

  std::shared_ptr<ResumeGate> gate_;
};

// One request: its easy handle, the buffers libcurl reads from and writes to, and the
// handler that resumes the caller. Built on the caller's thread; once submitted, only the
// transfer thread touches it, except for the handler and its executor, which the gate's
// mutex guards (the context's shutdown may take them from any thread).
class Transfer {
 public:
  Transfer(std::string url, std::string body)
      : easy_(curl_easy_init()), url_(std::move(url)), request_body_(std::move(body)) {}
  ~Transfer() {
    if (gate_) {
      std::lock_guard lock(gate_->mutex);
      gate_->waiting.erase(this);
    }
    curl_easy_cleanup(easy_);
    curl_slist_free_all(fields_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }

  std::optional<HttpError> configure(HttpMethod method, const HttpHeaders& headers,
                                     std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds connect_timeout);

  // Registers the handler with the gate of `executor`'s context.
  void set_handler(TransferHandler handler, asio::any_io_executor executor) {
    gate_ = asio::use_service<ResumeGateService>(asio::query(executor, asio::execution::context))
                .gate();
    std::lock_guard lock(gate_->mutex);
    executor_ = std::move(executor);
    handler_.swap(handler);  // Asio 1.81's move assignment of this type recurses for ever
    gate_->waiting.insert(this);
  }

  // The context is shutting down: hands over the handler to be destroyed there, and drops
  // the executor while its context still exists. The gate's mutex is held.
  TransferHandler abandon() {
    TransferHandler handler;
    handler.swap(handler_);
    executor_ = nullptr;
    return handler;
  }

  // Resumes the caller on its executor with the outcome of `code`.
  void finish(CURLcode code);
  void fail(std::string_view detail) { complete(error(detail)); }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->append_body(data, size * count);
  }

 private:
  size_t append_body(const char* data, size_t length) {
    if (response_body_.size() + length > kMaxResponseBody) {
      body_too_large_ = true;
      return 0;  // anything short of `length` makes libcurl end the transfer
    }
    response_body_.append(data, length);
    return length;
  }

  long status() const {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  HttpError error(std::string_view detail) const {
    return HttpError{fmt::format("error {} for url ({}): {}",
                                 status() != 0 ? "reading response body" : "sending request",
                                 url_, detail)};
  }

  // Posts the handler while its context lives; after the context's shutdown it has been taken
  // away already and nothing is left to do. Posting under the gate's mutex keeps the
  // shutdown (and so the context's destruction) waiting until the post has returned.
  void complete(HttpResult result) {
    if (!gate_) return;  // not submitted: nobody waits for it
    std::lock_guard lock(gate_->mutex);
    gate_->waiting.erase(this);
    if (!gate_->open || !handler_) return;
    TransferHandler handler;
    handler.swap(handler_);
    asio::post(executor_, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    executor_ = nullptr;
  }

  CURL* easy_;
  curl_slist* fields_ = nullptr;
  std::string url_;            // as the caller gave it, for error texts
  std::string request_body_;   // libcurl reads the body from here while sending
  std::string response_body_;  // grows as the answer arrives
  bool body_too_large_ = false;
  std::shared_ptr<ResumeGate> gate_;  // of executor_'s context, once submitted
  TransferHandler handler_;
  // The awaiting coroutine's; co_spawn keeps it from running out of work meanwhile.
  asio::any_io_executor executor_;
};

void ResumeGateService::shutdown() {
  std::vector<TransferHandler> abandoned;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
    for (Transfer* transfer : gate_->waiting) abandoned.push_back(transfer->abandon());
    gate_->waiting.clear();
  }
  // Outside the lock: a frame destroyed here may own a client, whose destructor waits for its
  // transfer thread, which takes the lock as it ends its requests.
  abandoned.clear();
}

std::optional<HttpError> Transfer::configure(HttpMethod method, const HttpHeaders& headers,
                                             std::chrono::milliseconds timeout,
                                             std::chrono::milliseconds connect_timeout) {
  if (easy_ == nullptr) return error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  auto add_field = [this](const std::string& line) {
    curl_slist* appended = curl_slist_append(fields_, line.c_str());
    if (appended != nullptr) fields_ = appended;
    return appended != nullptr;
  };
  for (const auto& [name, value] : headers) {
    if (auto bad = check_field(name, value)) return error(*bad);
    // "Name:" would only suppress a field libcurl adds itself; "Name;" sends it empty.
    if (!add_field(value.empty() ? name + ";" : name + ": " + value)) {
      return error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
  }
  const bool sends_body = method == HttpMethod::post || !request_body_.empty();
  // Left alone, libcurl adds "Expect: 100-continue" to larger bodies and then waits for an
  // interim answer that many servers never send, and it labels every POST as a form.
  std::vector<std::string> suppressed;
  if (!has_field(headers, "expect")) suppressed.push_back("Expect:");
  if (sends_body && !has_field(headers, "content-type")) suppressed.push_back("Content-Type:");
  for (const std::string& line : suppressed) {
    if (!add_field(line)) return error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  set(CURLOPT_HTTPHEADER, fields_);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  if (sends_body) {
    // With a size given, libcurl never falls back to reading standard input.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    set(CURLOPT_POSTFIELDS, request_body_.data());
    if (method == HttpMethod::get) set(CURLOPT_CUSTOMREQUEST, "GET");
  }
  if (code != CURLE_OK) return error(curl_easy_strerror(code));
  return std::nullopt;
}

void Transfer::finish(CURLcode code) {
  if (code != CURLE_OK) {
    fail(body_too_large_ ? kBodyTooLarge : curl_easy_strerror(code));
    return;
  }
  HttpResponse response;
  response.status = static_cast<unsigned>(status());
  response.reason = reason_phrase(response.status);
  const char* content_type = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      content_type != nullptr) {
    response.content_type = content_type;
  }
  response.body = std::move(response_body_);
  complete(std::move(response));
}

}  // namespace

// The multi handle and the thread that drives it. Requests reach the thread through
// `incoming_`; curl_multi_wakeup interrupts its wait. Every other libcurl call on the
// multi handle and on submitted easy handles happens on that thread, so none needs a lock.
class HttpClient::Engine {
 public:
  Engine() : multi_(make_multi()), thread_([this] { run(); }) {}

  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  static CURLM* make_multi() {
    init_curl_once();
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) throw Error("libcurl could not create a multi handle");
    return multi;
  }

  void run();
  bool take_incoming();
  void start(std::unique_ptr<Transfer> transfer);
  void collect_finished();
  void abort_all();

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;  // guarded by mutex_
  bool stopping_ = false;                            // guarded by mutex_
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;  // transfer thread only
  std::thread thread_;
};

void HttpClient::Engine::run() {
  // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and a TLS write to a peer that
  // has gone can still raise it; blocked here, the write fails with EPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  while (take_incoming()) {
    int active = 0;
    curl_multi_perform(multi_, &active);
    collect_finished();
    curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
  }
  abort_all();
}

// Adds the requests submitted since the last turn; false once the client is closing.
bool HttpClient::Engine::take_incoming() {
  std::vector<std::unique_ptr<Transfer>> taken;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    taken.swap(incoming_);
  }
  for (auto& transfer : taken) start(std::move(transfer));
  return true;
}

void HttpClient::Engine::start(std::unique_ptr<Transfer> transfer) {
  CURLMcode code = curl_multi_add_handle(multi_, transfer->easy());
  if (code != CURLM_OK) {
    transfer->fail(curl_multi_strerror(code));
    return;
  }
  CURL* easy = transfer->easy();
  running_.emplace(easy, std::move(transfer));
}

void HttpClient::Engine::collect_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message dies with curl_multi_remove_handle: copy what it says first.
    CURL* easy = message->easy_handle;
    CURLcode result = message->data.result;
    auto node = running_.extract(easy);
    curl_multi_remove_handle(multi_, easy);
    node.mapped()->finish(result);
  }
}

void HttpClient::Engine::abort_all() {
  for (auto& [easy, transfer] : running_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->fail(kShutDown);
  }
  running_.clear();
  std::lock_guard lock(mutex_);
  for (auto& transfer : incoming_) transfer->fail(kShutDown);
  incoming_.clear();
}

HttpClient::HttpClient() : engine_(std::make_unique<Engine>()) {}

HttpClient::~HttpClient() = default;

asio::awaitable<HttpResult> HttpClient::request(HttpMethod method, std::string url,
                                                HttpHeaders headers, std::string body,
                                                std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds connect_timeout) {
  auto transfer = std::make_unique<Transfer>(std::move(url), std::move(body));
  if (std::optional<HttpError> error =
          transfer->configure(method, headers, timeout, connect_timeout)) {
    co_return std::move(*error);
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
      [engine = engine_.get()](auto handler, std::unique_ptr<Transfer> transfer) {
        auto executor = asio::get_associated_executor(handler);
        transfer->set_handler(std::move(handler), executor);
        engine->submit(std::move(transfer));
      },
      asio::use_awaitable, std::move(transfer));
}

asio::awaitable<HttpResult> HttpClient::post_json(std::string url, std::string json,
                                                  std::chrono::milliseconds timeout) {
  HttpHeaders headers;
  headers.emplace_back("content-type", "application/json");
  co_return co_await request(HttpMethod::post, std::move(url), std::move(headers),
                             std::move(json), timeout);
}

void throw_exception_from_error(const HttpError& error, const boost::source_location&) {
  throw Error(error.message);
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string format_status(unsigned status) {
  std::string_view reason = reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

HttpClient& shared_http_client() {
  static HttpClient* const client = new HttpClient;
  return *client;
}

}  // namespace platform
