// request/response: a protocol of single exchanges over a codec, one stream per request.
//
// The requester negotiates the protocol, writes the request and ends its direction in the same
// write; the responder reads it, hands it to its owner with a ResponseChannel and answers on
// that channel, writing the response and its FIN together too. Each request has a time limit on
// both sides, and a connection carries at most `max_concurrent_streams` exchanges at once,
// counted over both directions: a further inbound stream is reset, a further outbound request
// waits for a slot within its time limit.
//
// The codec reads and writes whole messages on a stream:
//
//   struct Codec {
//     using Request = ...;
//     using Response = ...;
//     void encode_request(const Request&, std::vector<std::uint8_t>& out) const;
//     void encode_response(const Response&, std::vector<std::uint8_t>& out) const;
//     boost::asio::awaitable<std::optional<Request>> read_request(Stream&, error_code&) const;
//     boost::asio::awaitable<std::optional<Response>> read_response(Stream&, error_code&) const;
//   };
//
// LengthPrefixedCodec is the one the overlay uses: a uvarint length, then the record.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "networking/libp2p/behaviour.hpp"
#include "networking/libp2p/frame_reader.hpp"
#include "networking/libp2p/stream_deadline.hpp"
#include "networking/libp2p/swarm.hpp"
#include "networking/libp2p/varint.hpp"
#include "platform/runtime.hpp"

namespace networking::libp2p {

// Errors of a codec's reads beside the stream's and the frame reader's.
enum class CodecErrc {
  no_message = 1,  // the stream ended before a message
  malformed,       // the bytes are not a message of the codec
};
const boost::system::error_category& codec_category() noexcept;
inline boost::system::error_code make_error_code(CodecErrc e) noexcept {
  return {static_cast<int>(e), codec_category()};
}

}  // namespace networking::libp2p

template <>
struct boost::system::is_error_code_enum<networking::libp2p::CodecErrc> : std::true_type {};

namespace networking::libp2p {

// Which directions of the protocol this node takes part in.
enum class ProtocolSupport : std::uint8_t {
  full,      // sends requests and answers them
  inbound,   // answers only: send_request fails at once
  outbound,  // sends only: the protocol is not answered, so peers find it unsupported
};

struct RequestResponseConfig {
  // From send_request to the whole response; from the inbound stream to the written response.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // Exchanges in flight on one connection, both directions together.
  std::size_t max_concurrent_streams = 100;
};

using OutboundRequestId = std::uint64_t;
using InboundRequestId = std::uint64_t;

enum class OutboundFailureKind : std::uint8_t {
  dial_failure,           // the peer could not be reached
  timeout,                // no complete response within the time limit
  connection_closed,      // the connection ended during the exchange
  unsupported_protocols,  // the peer does not answer the protocol (or we do not send it)
  io,                     // the stream failed: reset, malformed or oversized response
};

enum class InboundFailureKind : std::uint8_t {
  timeout,            // the request or the answer did not come within the time limit
  connection_closed,  // the connection ended during the exchange
  response_omission,  // the channel was dropped unanswered
  io,                 // the stream failed: reset, malformed or oversized request
};

std::string_view to_string(OutboundFailureKind kind) noexcept;
std::string_view to_string(InboundFailureKind kind) noexcept;

struct OutboundFailure {
  PeerId peer;
  OutboundRequestId request = 0;
  OutboundFailureKind kind = OutboundFailureKind::io;
  std::string error;
};

struct InboundFailure {
  PeerId peer;
  InboundRequestId request = 0;
  InboundFailureKind kind = InboundFailureKind::io;
  std::string error;
};

struct ResponseSent {
  PeerId peer;
  InboundRequestId request = 0;
};

std::string debug_string(const OutboundFailure& event);
std::string debug_string(const InboundFailure& event);
std::string debug_string(const ResponseSent& event);

namespace request_response_detail {

// The slots of exchanges per connection, with the outbound requests waiting for one. On the
// swarm strand.
class StreamSlots {
 public:
  explicit StreamSlots(std::size_t per_connection) : per_connection_(per_connection) {}

  bool try_acquire(ConnectionId connection);
  // Waits for a slot on `connection` until `deadline`; true when one was handed over.
  boost::asio::awaitable<bool> acquire(const boost::asio::any_io_executor& executor,
                                       ConnectionId connection,
                                       std::chrono::steady_clock::time_point deadline);
  // Hands the slot to the first waiter of the connection, or frees it.
  void release(ConnectionId connection);
  // The connection ended: its waiters give up.
  void forget(ConnectionId connection);
  void clear();
  std::size_t in_use(ConnectionId connection) const;

 private:
  struct Waiter {
    boost::asio::steady_timer* timer;
    bool* granted;
  };
  struct Entry {
    std::size_t used = 0;
    std::deque<Waiter> waiters;
  };
  std::size_t per_connection_;
  std::unordered_map<ConnectionId, Entry> entries_;
};

// An answered or abandoned inbound exchange, shared by its channel and the task writing it.
struct ExchangeBase {
  explicit ExchangeBase(const boost::asio::any_io_executor& executor) : wake(executor) {}
  boost::asio::steady_timer wake;  // expires at the time limit; cancelled by an answer or a drop
  bool settled = false;            // answered or dropped
  std::atomic<bool> open{true};    // the task still takes an answer
};

void log_debug(std::string_view protocol, std::string_view text);

OutboundFailureKind outbound_kind(const boost::system::error_code& error, bool timed_out);
InboundFailureKind inbound_kind(const boost::system::error_code& error, bool timed_out);

// Reads and drops what is left until the peer ends its direction or the stream fails. A stream
// let go half-open is reset, and the reset must not overtake an answer the peer has not read.
boost::asio::awaitable<void> wait_for_peer_end(Stream& stream);

}  // namespace request_response_detail

// Where the one response of an inbound request goes. Move-only and single-use: dropping it
// unanswered resets the stream, so the requester learns at once.
template <class Response>
class ResponseChannel {
 public:
  struct Exchange : request_response_detail::ExchangeBase {
    using ExchangeBase::ExchangeBase;
    std::optional<Response> response;
  };

  ResponseChannel() = default;
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&& other) noexcept {
    if (this != &other) {
      settle({});
      exchange_ = std::move(other.exchange_);
    }
    return *this;
  }
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel() { settle({}); }

  // The responder still waits for the answer (not past its time limit, stream alive). Any
  // thread.
  bool is_open() const noexcept { return exchange_ && exchange_->open.load(); }

  // Hands the answer over; false (and the answer dropped) when the exchange is over already.
  // Any thread.
  bool send(Response response) {
    if (!is_open()) {
      exchange_.reset();
      return false;
    }
    settle(std::move(response));
    return true;
  }

 private:
  template <class Codec>
  friend class RequestResponse;
  explicit ResponseChannel(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

  void settle(std::optional<Response> response) {
    if (!exchange_) return;
    std::shared_ptr<Exchange> exchange = std::move(exchange_);
    const auto executor = exchange->wake.get_executor();
    boost::asio::post(executor, [exchange, response = std::move(response)]() mutable {
      if (exchange->settled) return;
      exchange->settled = true;
      exchange->response = std::move(response);
      exchange->wake.cancel();
    });
  }

  std::shared_ptr<Exchange> exchange_;
};

// A member of one swarm for the protocol `protocol` over `Codec`. Its calls run on the swarm
// strand except send_request and send_response, which may come from any thread; events reach
// the handler on the swarm strand.
template <class Codec>
class RequestResponse final : public Behaviour {
 public:
  using Request = typename Codec::Request;
  using Response = typename Codec::Response;
  using Channel = ResponseChannel<Response>;

  struct RequestReceived {
    PeerId peer;
    ConnectionId connection = 0;
    InboundRequestId id = 0;
    Request request;
    Channel channel;
  };
  struct ResponseReceived {
    PeerId peer;
    OutboundRequestId id = 0;
    Response response;
  };
  using Event = std::variant<RequestReceived, ResponseReceived, OutboundFailure, InboundFailure,
                             ResponseSent>;
  using EventHandler = std::function<void(Event)>;

  RequestResponse(std::string protocol, Codec codec, ProtocolSupport support = ProtocolSupport::full,
                  RequestResponseConfig config = {}, EventHandler on_event = {})
      : state_(std::make_shared<State>(std::move(protocol), std::move(codec), support, config,
                                       std::move(on_event))) {}
  ~RequestResponse() override = default;

  const std::string& protocol() const noexcept { return state_->protocol; }

  std::vector<std::string> inbound_protocols() const override {
    if (state_->support == ProtocolSupport::outbound) return {};
    return {state_->protocol};
  }
  void on_start(Swarm& swarm) override {
    state_->swarm = swarm.weak_from_this();
    state_->executor = swarm.executor();
    state_->started = true;
  }
  void on_swarm_event(const SwarmEvent& event) override {
    if (const auto* closed = std::get_if<ConnectionClosed>(&event)) {
      state_->slots.forget(closed->connection);
    }
  }
  void on_inbound_stream(Stream stream) override {
    if (!state_->started || state_->stopped) return;
    if (!state_->slots.try_acquire(stream.connection_id())) {
      request_response_detail::log_debug(state_->protocol, "resetting an inbound stream beyond the limit");
      return;  // dropping it resets it
    }
    const InboundRequestId id = state_->next_inbound++;
    platform::spawn(state_->executor, answer(state_, std::move(stream), id));
  }
  void on_stop() override {
    state_->stopped = true;
    for (auto& weak : state_->exchanges) {
      if (const auto exchange = weak.lock()) exchange->wake.cancel();
    }
    state_->exchanges.clear();
    state_->slots.clear();
  }

  // Sends `request` to `peer`, dialling it from the peer store when it is not connected. The
  // outcome comes as ResponseReceived or OutboundFailure with the id returned. Any thread,
  // after start().
  OutboundRequestId send_request(const PeerId& peer, Request request) {
    const OutboundRequestId id = state_->next_outbound.fetch_add(1);
    platform::spawn(state_->executor, ask(state_, peer, std::move(request), id));
    return id;
  }

  // The same as channel.send(): false when the exchange is over already.
  static bool send_response(Channel channel, Response response) {
    return channel.send(std::move(response));
  }

 private:
  using Exchange = typename Channel::Exchange;
  using Clock = std::chrono::steady_clock;

  struct State {
    State(std::string protocol_, Codec codec_, ProtocolSupport support_,
          RequestResponseConfig config_, EventHandler on_event_)
        : protocol(std::move(protocol_)),
          codec(std::move(codec_)),
          support(support_),
          config(config_),
          on_event(std::move(on_event_)),
          slots(config_.max_concurrent_streams) {}

    std::string protocol;
    Codec codec;
    ProtocolSupport support;
    RequestResponseConfig config;
    EventHandler on_event;
    std::weak_ptr<Swarm> swarm;
    boost::asio::any_io_executor executor;  // the swarm strand
    bool started = false;
    bool stopped = false;
    std::atomic<OutboundRequestId> next_outbound{1};
    InboundRequestId next_inbound = 1;
    request_response_detail::StreamSlots slots;
    std::vector<std::weak_ptr<Exchange>> exchanges;  // waiting for their answer

    void emit(Event event) {
      if (!stopped && on_event) on_event(std::move(event));
    }
  };

  // Frees the slot of a stream when the exchange ends, however it ends.
  struct SlotGuard {
    State& state;
    ConnectionId connection;
    ~SlotGuard() {
      if (!state.stopped) state.slots.release(connection);
    }
  };

  static boost::asio::awaitable<void> answer(std::shared_ptr<State> state, Stream stream,
                                             InboundRequestId id) {
    namespace detail = request_response_detail;
    const PeerId peer = stream.peer();
    const ConnectionId connection = stream.connection_id();
    SlotGuard slot{*state, connection};
    StreamDeadline deadline(state->executor, stream, state->config.request_timeout);
    const auto limit = Clock::now() + state->config.request_timeout;

    boost::system::error_code error;
    std::optional<Request> request = co_await state->codec.read_request(stream, error);
    if (!request) {
      state->emit(InboundFailure{peer, id, detail::inbound_kind(error, deadline.expired()), error.message()});
      co_return;
    }
    auto exchange = std::make_shared<Exchange>(state->executor);
    exchange->wake.expires_at(limit);
    state->exchanges.erase(std::remove_if(state->exchanges.begin(), state->exchanges.end(),
                                          [](const auto& weak) { return weak.expired(); }),
                           state->exchanges.end());
    state->exchanges.push_back(exchange);
    state->emit(RequestReceived{peer, connection, id, std::move(*request), Channel(exchange)});
    // Settled already (or stopping): the wait ends at once.
    if (exchange->settled || state->stopped) exchange->wake.expires_at(Clock::time_point::min());
    boost::system::error_code wait_error;
    co_await exchange->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, wait_error));
    exchange->open = false;
    if (!exchange->response) {
      stream.reset();
      if (exchange->settled) {
        state->emit(InboundFailure{peer, id, InboundFailureKind::response_omission, "the response channel was dropped"});
      } else if (!state->stopped) {
        exchange->settled = true;
        state->emit(InboundFailure{peer, id, InboundFailureKind::timeout, "no response within the time limit"});
      }
      co_return;
    }
    std::vector<std::uint8_t> bytes;
    state->codec.encode_response(*exchange->response, bytes);
    co_await stream.write_and_close(bytes, error);
    if (error) {
      state->emit(InboundFailure{peer, id, detail::inbound_kind(error, deadline.expired()), error.message()});
      co_return;
    }
    state->emit(ResponseSent{peer, id});
    // A requester ends its direction right behind the request; one that keeps it open gets
    // until the time limit to read the answer.
    co_await detail::wait_for_peer_end(stream);
  }

  // A stream of the protocol to `peer` holding a slot of its connection, or the failure.
  static boost::asio::awaitable<Stream> open(std::shared_ptr<State> state, const PeerId& peer,
                                             Clock::time_point limit, OutboundFailure& failure) {
    namespace detail = request_response_detail;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto swarm = state->swarm.lock();
      if (!swarm || state->stopped) break;
      boost::system::error_code error;
      const auto connections = swarm->connections_to(peer);
      Stream stream;
      if (connections.empty()) {
        // Dial, then take a slot of the new connection (a fresh one has room but for a race).
        std::vector<std::string> protocols{state->protocol};
        stream = co_await swarm->open_stream(peer, std::move(protocols), error);
        if (!error && !state->slots.try_acquire(stream.connection_id())) {
          stream = Stream();
          continue;
        }
      } else {
        const ConnectionId connection = connections.front().id;
        const bool granted = co_await state->slots.acquire(state->executor, connection, limit);
        if (!granted) {
          failure.kind = Clock::now() >= limit ? OutboundFailureKind::timeout
                                               : OutboundFailureKind::connection_closed;
          failure.error = failure.kind == OutboundFailureKind::timeout
                              ? "no stream slot within the time limit"
                              : "connection closed";
          co_return Stream();
        }
        std::vector<std::string> protocols{state->protocol};
        stream = co_await swarm->open_stream(peer, connection, std::move(protocols), error);
        if (error) state->slots.release(connection);
      }
      if (!error) co_return stream;
      failure.kind = detail::outbound_kind(error, false);
      failure.error = error.message();
      co_return Stream();
    }
    failure.kind = OutboundFailureKind::connection_closed;
    failure.error = "stopped";
    co_return Stream();
  }

  static boost::asio::awaitable<void> ask(std::shared_ptr<State> state, PeerId peer,
                                          Request request, OutboundRequestId id) {
    namespace detail = request_response_detail;
    const auto limit = Clock::now() + state->config.request_timeout;
    OutboundFailure failure{peer, id, OutboundFailureKind::unsupported_protocols, {}};
    if (state->support == ProtocolSupport::inbound) {
      failure.error = "this node only answers the protocol";
      state->emit(std::move(failure));
      co_return;
    }
    std::vector<std::uint8_t> bytes;
    state->codec.encode_request(request, bytes);
    Stream stream = co_await open(state, peer, limit, failure);
    if (!stream) {
      state->emit(std::move(failure));
      co_return;
    }
    SlotGuard slot{*state, stream.connection_id()};
    const auto left = limit - Clock::now();
    if (left <= Clock::duration::zero()) {
      state->emit(OutboundFailure{peer, id, OutboundFailureKind::timeout, "no response within the time limit"});
      co_return;
    }
    StreamDeadline deadline(state->executor, stream, left);
    boost::system::error_code error;
    co_await stream.write_and_close(bytes, error);
    std::optional<Response> response;
    if (!error) response = co_await state->codec.read_response(stream, error);
    if (!response) {
      const bool timed_out = deadline.expired();
      state->emit(OutboundFailure{peer, id, detail::outbound_kind(error, timed_out),
                                  timed_out ? "no response within the time limit" : error.message()});
      co_return;
    }
    state->emit(ResponseReceived{peer, id, std::move(*response)});
  }

  std::shared_ptr<State> state_;
};

// How LengthPrefixedCodec writes and reads one record type: specialise with
//   static void encode(const T&, std::vector<std::uint8_t>& out);   // appends
//   static std::optional<T> decode(std::span<const std::uint8_t>);
template <class T>
struct RecordFormat;

// Opaque records: the bytes themselves.
template <>
struct RecordFormat<std::vector<std::uint8_t>> {
  static void encode(const std::vector<std::uint8_t>& value, std::vector<std::uint8_t>& out) {
    out.insert(out.end(), value.begin(), value.end());
  }
  static std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
};

// A uvarint length, then the record. A length above the cap of its direction fails the read
// before a byte of the body is taken; bytes after the frame are ignored.
template <class RequestT, class ResponseT>
class LengthPrefixedCodec {
 public:
  using Request = RequestT;
  using Response = ResponseT;

  LengthPrefixedCodec(std::size_t max_request_bytes, std::size_t max_response_bytes)
      : max_request_(max_request_bytes), max_response_(max_response_bytes) {}

  std::size_t max_request_bytes() const noexcept { return max_request_; }
  std::size_t max_response_bytes() const noexcept { return max_response_; }

  void encode_request(const Request& request, std::vector<std::uint8_t>& out) const {
    encode<Request>(request, out);
  }
  void encode_response(const Response& response, std::vector<std::uint8_t>& out) const {
    encode<Response>(response, out);
  }
  boost::asio::awaitable<std::optional<Request>> read_request(Stream& stream,
                                                              boost::system::error_code& error) const {
    return read<Request>(stream, max_request_, error);
  }
  boost::asio::awaitable<std::optional<Response>> read_response(Stream& stream,
                                                                boost::system::error_code& error) const {
    return read<Response>(stream, max_response_, error);
  }

 private:
  template <class T>
  static void encode(const T& value, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> body;
    RecordFormat<T>::encode(value, body);
    out.reserve(out.size() + kMaxVarintBytes + body.size());
    append_frame(out, body);
  }

  template <class T>
  static boost::asio::awaitable<std::optional<T>> read(Stream& stream, std::size_t cap,
                                                       boost::system::error_code& error) {
    FrameReader reader(cap);
    const auto frame = co_await reader.next(stream, error);
    if (!frame) {
      if (!error) error = CodecErrc::no_message;
      co_return std::nullopt;
    }
    std::optional<T> value = RecordFormat<T>::decode(*frame);
    if (!value) error = CodecErrc::malformed;
    co_return value;
  }

  std::size_t max_request_;
  std::size_t max_response_;
};

}  // namespace networking::libp2p
