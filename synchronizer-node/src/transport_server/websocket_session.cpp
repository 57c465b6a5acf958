#include "synchronizer_node/transport_server/websocket_session.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_address.hpp"
#include "platform/text.hpp"
#include "platform/waiter.hpp"
#include "synchronizer_node/node/native_handler.hpp"
#include "synchronizer_node/pellart_compat/departure.hpp"
#include "synchronizer_node/pellart_compat/handler.hpp"
#include "synchronizer_node/transport_server/frame_reader.hpp"
#include "synchronizer_node/transport_server/frame_writer.hpp"

namespace synchronizer_node::transport_server {

inline constexpr std::string_view kLogTarget = "synchronizer_node::transport_server";

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using platform::Json;
using Clock = std::chrono::steady_clock;
using Wait = ClientSocket::Wait;
using relay::OutgoingListener;
using relay::OutgoingReceiver;
using relay::OutgoingSender;
using relay::OutgoingText;
using relay::make_outgoing_queue;

// A ping's payload.
constexpr std::string_view kPingPayload = "\x2A";
// Above this many entries a batch vector is given back instead of kept for the next batch,
// so a burst does not leave an idle connection holding a large buffer.
constexpr std::size_t kKeptBatchCapacity = 1024;

// The most one pass of a connection's loop reads from its socket. Everything whole in it is
// served in that pass; the rest waits for the next read.
constexpr std::size_t kReadChunk = 64 * 1024;
// The opening handshake's request must fit in this many bytes, as with Beast's own accept.
constexpr std::size_t kMaxHandshakeRequest = 1536;

enum class Protocol { undetected, native, pellart };

// One client's state, shared by the session task (the loop), its socket watcher, the timers'
// handlers and its lane; all of them run on the lane's strand, so nothing here is locked.
struct Connection final : OutgoingListener,
                          ConnectionLane::Member,
                          std::enable_shared_from_this<Connection> {
  Connection(std::unique_ptr<ClientSocket> socket_, std::shared_ptr<ConnectionLane> lane_,
             asio::ip::tcp::endpoint addr_, std::string validator_url_,
             std::string synchronizer_id_,
             std::shared_ptr<pellart_compat::PellartIslandRegistry> islands_,
             std::pair<OutgoingSender, OutgoingReceiver> queue,
             const WebSocketSettings& settings)
      : socket(std::move(socket_)),
        lane(std::move(lane_)),
        addr(addr_),
        peer(platform::socket_address_text(addr_)),
        validator_url(std::move(validator_url_)),
        synchronizer_id(std::move(synchronizer_id_)),
        islands(std::move(islands_)),
        outgoing_tx(std::move(queue.first)),
        outgoing_rx(std::move(queue.second)),
        bell(outgoing_tx),
        ping_timer(lane->strand()),
        ping_period(settings.ping_period),
        write_timer(lane->strand()),
        write_timeout(settings.write_timeout) {}

  // A text for the client while its loop is idle: its lane writes it in the next pass.
  void on_queued() noexcept override { lane->enlist(shared_from_this()); }
  void deliver() noexcept override;

  // Resumes the loop when it is idle.
  void wake() {
    if (platform::Waiter* loop = std::exchange(idle_loop, nullptr)) {
      idle = false;
      loop->wake();
    }
  }

  const std::unique_ptr<ClientSocket> socket;
  const std::shared_ptr<ConnectionLane> lane;
  const asio::ip::tcp::endpoint addr;
  const std::string peer;  // addr as log lines show it
  const std::string validator_url;
  const std::string synchronizer_id;
  const std::shared_ptr<pellart_compat::PellartIslandRegistry> islands;

  Protocol protocol = Protocol::undetected;
  std::string island_key;  // set with protocol == pellart

  // The sending half of the client's queue, lent to the Pellart layer: this object, at this
  // address, stands for the connection there.
  const OutgoingSender outgoing_tx;
  OutgoingReceiver outgoing_rx;
  const Doorbell bell;

  // The loop waits here when it has nothing to do; meanwhile the lane writes queued texts
  // itself (deliver) and wakes it only for what it cannot do.
  bool idle = false;
  platform::Waiter* idle_loop = nullptr;
  // Texts the lane took from the queue and left to the loop (a wake-up marker among them).
  std::vector<OutgoingText> taken;
  // A batch the lane began and could not finish (the socket was full, or failed), with the
  // texts it points into; the loop sends the rest first.
  FrameBatch unfinished;
  std::vector<OutgoingText> unfinished_texts;
  boost::system::error_code unfinished_error;
  // The lane's buffers, kept between passes.
  std::vector<OutgoingText> lane_texts;
  FrameBatch lane_frames;

  // The client's frames: bytes read and not yet served, and what is left of a message begun.
  FrameReader frames;
  // The watcher's hand-off: the socket has something to read (or an error to tell), and the
  // watcher parked until the loop has read it.
  bool readable = false;
  platform::Waiter* reader_waiting = nullptr;
  bool ended = false;  // the loop has ended; the watcher and the timers stop

  // Session updates; dropped once the client turns out to speak Pellart, which ignores them.
  std::optional<node::SessionUpdateReceiver> updates_rx;
  UpdateWakeups::Subscription updates_subscription;

  asio::steady_timer ping_timer;
  const Clock::duration ping_period;
  Clock::time_point ping_deadline;
  unsigned pings_due = 0;  // ticks passed and not yet answered with a Ping

  // Bounds each wait for room to write; when it fires, the wait is cut short.
  asio::steady_timer write_timer;
  const Clock::duration write_timeout;
  bool write_stalled = false;
  // The outgoing queue has overflowed (set here by the queue's notification, which also cuts
  // a wait for room short).
  bool overflowed = false;
};

bool holds_marker(const std::vector<OutgoingText>& texts) {
  return std::find(texts.begin(), texts.end(), wake_marker()) != texts.end();
}

void Connection::deliver() noexcept {
  // Only while the loop is idle: otherwise it is in the middle of a write of its own, and
  // takes the queue itself when it is done.
  if (ended || !idle) return;
  for (int round = 0; round < 4; ++round) {
    const std::optional<std::size_t> got = outgoing_rx.try_pop_all(lane_texts);
    if (!got) {
      if (outgoing_rx.arm(weak_from_this())) return;
      continue;  // came just now
    }
    if (*got == 0 || overflowed || holds_marker(lane_texts)) {
      // The end of the queue, or something to serve besides texts: the loop's work.
      taken.swap(lane_texts);
      lane_texts.clear();
      break;
    }
    if (lane_frames.frames() > kKeptBatchCapacity) lane_frames = FrameBatch();
    lane_frames.clear();
    lane_frames.reserve(lane_texts.size());
    for (const auto& text : lane_texts) lane_frames.add(FrameKind::text, *text);
    ClientSocket::Transfer sent;
    while (!lane_frames.sent()) {
      sent = socket->send(lane_frames.unsent());
      if (sent.bytes == 0) break;
      lane_frames.consume(sent.bytes);
    }
    if (!lane_frames.sent()) {
      unfinished = std::move(lane_frames);
      lane_frames = FrameBatch();
      unfinished_texts.swap(lane_texts);
      lane_texts.clear();
      unfinished_error = sent.error == asio::error::would_block ? boost::system::error_code{} : sent.error;
      break;
    }
    if (lane_texts.capacity() > kKeptBatchCapacity) std::vector<OutgoingText>().swap(lane_texts);
    lane_texts.clear();
  }
  wake();
}

void resume_watcher(Connection& c) {
  if (platform::Waiter* watcher = std::exchange(c.reader_waiting, nullptr)) watcher->wake();
}

// Waits until the socket can be read and tells the loop, which reads it; then waits until the
// loop has, so the connection is not read while the loop serves what came. No read buffer is
// held while waiting.
asio::awaitable<void> watch_socket(std::shared_ptr<Connection> c) {
  for (;;) {
    co_await c->socket->wait(Wait::readable);
    if (c->ended) co_return;
    // An error shows in the read that follows.
    c->readable = true;
    c->wake();
    co_await platform::park([&c](platform::Waiter* waiter) {
      if (!c->readable || c->ended) {
        waiter->wake();
      } else {
        c->reader_waiting = waiter;
      }
    });
    if (c->ended) co_return;
  }
}

// Ticks on a fixed schedule; a tick missed while the loop was busy is still counted, so it
// makes up for it with several Pings back to back.
void arm_ping_timer(const std::shared_ptr<Connection>& c) {
  c->ping_timer.expires_at(c->ping_deadline);
  c->ping_timer.async_wait([c](const error_code& error) {
    if (error || c->ended) return;
    ++c->pings_due;
    c->ping_deadline += c->ping_period;
    c->wake();
    arm_ping_timer(c);
  });
}

// The island key a deciding Pellart message names: args.name when that is a text.
std::string island_key_of(const Json& message) {
  const Json* args = platform::json_member(message, "args");
  const Json* name = args ? platform::json_member(*args, "name") : nullptr;
  return name && name->is_string() ? name->get<std::string>() : std::string("unknown");
}

// A received Close frame as the close line shows it.
std::string close_frame_text(const ClientFrame& close) {
  if (close.close_code == websocket::close_code::none) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: {} }})", close.close_code,
                     platform::debug_quote(close.payload));
}

// The payload of a Close frame the node sends: the code, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  return payload;
}

// Reads the opening handshake's request and answers it, both within `timeout`. Bytes the
// client sent behind the request are appended to `received`.
asio::awaitable<error_code> accept_handshake(asio::ip::tcp::socket& socket, std::string& received,
                                             Clock::duration timeout) {
  boost::beast::flat_static_buffer<kMaxHandshakeRequest> buffer;
  boost::beast::http::request_parser<boost::beast::http::empty_body> request;
  // The timer's handler runs on the connection's strand like this coroutine; `state` tells it
  // whether the handshake is still under way.
  auto state = std::make_shared<int>(0);  // 0 under way, 1 done, 2 timed out
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(timeout);
  timer.async_wait([&socket, state](const error_code& error) {
    if (error || *state != 0) return;
    *state = 2;
    error_code ignored;
    socket.close(ignored);
  });
  auto [read_error, size] = co_await boost::beast::http::async_read(
      socket, buffer, request, asio::as_tuple(asio::use_awaitable));
  error_code error = read_error;
  if (!error) {
    const auto rest = buffer.data();
    received.append(static_cast<const char*>(rest.data()), rest.size());
    // Beast writes the answer; the stream lives only for that, over the socket it borrows.
    websocket::stream<asio::ip::tcp::socket&, false> ws(socket);
    auto [accept_error] = co_await ws.async_accept(request.get(), asio::as_tuple(asio::use_awaitable));
    error = accept_error;
  }
  timer.cancel();
  if (*state == 2) co_return error_code(boost::beast::error::timeout);
  *state = 1;
  co_return error;
}

// How a write ended.
enum class Sent {
  written,
  failed,  // the socket reported an error
  ended,   // the connection is being ended: the client stopped reading or fell too far behind
};

class Session {
 public:
  Session(std::shared_ptr<Connection> connection, std::shared_ptr<UpdateWakeups> updates)
      : c_(std::move(connection)), updates_(std::move(updates)) {}

  // Whatever happens inside, the client leaves its island, the socket closes and the timers
  // stop: normally through end(), and through the guard when end() cannot run (an exception
  // out of end() itself, or the task destroyed before it finished).
  asio::awaitable<void> run() {
    Guard guard(*this);
    std::optional<std::string> failure;
    try {
      co_await loop();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "an exception that is not a std::exception";
    }
    if (failure) LOG_ERROR("WebSocket session for {} failed: {}", c_->peer, *failure);
    co_await end();
    guard.dismiss();
  }

 private:
  class Guard {
   public:
    explicit Guard(Session& session) : session_(&session) {}
    ~Guard() {
      if (session_) session_->abandon();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    void dismiss() noexcept { session_ = nullptr; }

   private:
    Session* session_;
  };

  asio::awaitable<void> loop() {
    std::vector<OutgoingText> queued, more;
    for (;;) {
      if (!c_->unfinished.empty()) {
        const bool finished = co_await finish_the_lanes_batch();
        if (!finished) co_return;
      }
      // What the lane took and left to the loop comes before what is queued now.
      queued.swap(c_->taken);
      c_->taken.clear();
      const std::optional<std::size_t> popped = c_->outgoing_rx.try_pop_all(more);
      queued.insert(queued.end(), more.begin(), more.end());
      more.clear();
      c_->bell.clear();
      if (c_->outgoing_rx.overflowed()) {
        co_await close_too_far_behind(nullptr);
        co_return;
      }
      // Closed otherwise only once the connection ends; nothing can come any more.
      if (popped == 0u && queued.empty()) co_return;
      const bool marked = holds_marker(queued);
      std::erase(queued, wake_marker());
      if (queued.empty() && !marked && !c_->readable && c_->pings_due == 0) {
        // Nothing to do: the lane writes what comes; the loop wakes for the rest.
        if (c_->outgoing_rx.arm(c_->weak_from_this())) co_await idle();
        continue;
      }
      // Each source in turn; every ready one is served on every pass, so none waits behind
      // another for more than one pass.
      const bool queued_written = co_await write_queued(queued);
      if (!queued_written) co_return;
      if (queued.capacity() > kKeptBatchCapacity) std::vector<OutgoingText>().swap(queued);
      const bool message_served = co_await serve_message();
      if (!message_served) co_return;
      const bool updates_forwarded = co_await forward_updates();
      if (!updates_forwarded) co_return;
      const bool pinged = co_await ping();
      if (!pinged) co_return;
    }
  }

  // Parks until the lane, the watcher or the ping timer has something for the loop.
  asio::awaitable<void> idle() {
    co_await platform::park([c = c_.get()](platform::Waiter* waiter) {
      c->idle = true;
      c->idle_loop = waiter;
    });
  }

  // The rest of a batch the lane could not write at once.
  asio::awaitable<bool> finish_the_lanes_batch() {
    error_code error = std::exchange(c_->unfinished_error, error_code{});
    const Sent sent = error ? Sent::failed : co_await send(c_->unfinished, error);
    c_->unfinished.clear();
    c_->unfinished_texts.clear();
    if (sent == Sent::failed) LOG_WARN("Failed to send Pellart broadcast to {}: {}", c_->peer, error.message());
    co_return sent == Sent::written;
  }

  // --- writing ---

  // Sends every frame of `batch`. Gives up with `ended` once no byte has moved for the write
  // time limit, and, unless `closing`, when the outgoing queue overflows meanwhile (the frame
  // under way is finished and the Close follows it).
  asio::awaitable<Sent> send(FrameBatch& batch, error_code& error, bool closing = false) {
    for (;;) {
      if (c_->overflowed && !closing) {
        co_await close_too_far_behind(&batch);
        co_return Sent::ended;
      }
      const std::span<const iovec> pieces = batch.unsent();
      if (pieces.empty()) co_return Sent::written;
      const ClientSocket::Transfer sent = c_->socket->send(pieces);
      if (sent.bytes > 0) {
        batch.consume(sent.bytes);
        continue;
      }
      if (sent.error && sent.error != asio::error::would_block) {
        error = sent.error;
        co_return Sent::failed;
      }
      const error_code wait_error = co_await wait_for_room();
      if (c_->write_stalled) {
        LOG_WARN("Write to {} made no progress for {:g} s; closing the connection", c_->peer,
                 std::chrono::duration<double>(c_->write_timeout).count());
        co_return Sent::ended;
      }
      if (wait_error && wait_error != asio::error::operation_aborted) {
        error = wait_error;
        co_return Sent::failed;
      }
    }
  }

  // Waits until the socket takes bytes again, for at most the write time limit.
  asio::awaitable<error_code> wait_for_room() {
    c_->write_timer.expires_after(c_->write_timeout);
    c_->write_timer.async_wait([c = c_](const error_code& error) {
      if (error || c->ended) return;
      c->write_stalled = true;
      c->socket->cancel_wait(Wait::writable);
    });
    const error_code error = co_await c_->socket->wait(Wait::writable);
    c_->write_timer.cancel();
    co_return error;
  }

  // Ends a client that is too far behind: what is left of the frame under way goes out, then
  // a Close (1008) that says why, then the sending half closes.
  asio::awaitable<void> close_too_far_behind(FrameBatch* under_way) {
    LOG_WARN("Closing the connection of {}: {}", c_->peer, kQueueLimitReason);
    error_code ignored;
    if (under_way) {
      under_way->keep_only_the_frame_begun();
      if ((co_await send(*under_way, ignored, true)) != Sent::written) co_return;
    }
    const std::string payload = close_payload(websocket::close_code::policy_error, kQueueLimitReason);
    FrameBatch close;
    close.add(FrameKind::close, payload);
    if ((co_await send(close, ignored, true)) == Sent::written) c_->socket->shutdown_send();
  }

  template <class Texts, class Text>
  asio::awaitable<Sent> write_texts(const Texts& texts, Text text_of, error_code& error) {
    FrameBatch batch;
    batch.reserve(std::size(texts));
    for (const auto& text : texts) batch.add(FrameKind::text, text_of(text));
    co_return co_await send(batch, error);
  }

  // Every text queued for the client, in order.
  asio::awaitable<bool> write_queued(std::vector<OutgoingText>& queued) {
    if (queued.empty()) co_return true;
    error_code error;
    const Sent sent =
        co_await write_texts(queued, [](const auto& text) { return std::string_view(*text); }, error);
    queued.clear();
    if (sent == Sent::failed) LOG_WARN("Failed to send Pellart broadcast to {}: {}", c_->peer, error.message());
    co_return sent == Sent::written;
  }

  // --- reading ---

  // Reads what the socket holds, once, and serves every whole message and control frame in it,
  // in order.
  asio::awaitable<bool> serve_message() {
    if (!c_->readable) co_return true;
    c_->readable = false;
    thread_local std::array<char, kReadChunk> chunk;
    const ClientSocket::Transfer got = c_->socket->receive(chunk);
    const bool ended = got.bytes == 0 && !got.error;
    const error_code read_error = got.error == asio::error::would_block ? error_code{} : got.error;
    if (got.bytes > 0) c_->frames.append({chunk.data(), got.bytes});
    bool go_on = co_await serve_frames();
    if (go_on && ended) {
      LOG_INFO("WebSocket stream ended for {}", c_->peer);
      go_on = false;
    } else if (go_on && read_error) {
      LOG_WARN("WebSocket error from {}: {}", c_->peer, read_error.message());
      go_on = false;
    }
    resume_watcher(*c_);
    co_return go_on;
  }

  // False once the connection is to end.
  asio::awaitable<bool> serve_frames() {
    for (;;) {
      FrameEvent event = c_->frames.next();
      if (std::holds_alternative<NeedMore>(event)) co_return true;
      if (const auto* failure = std::get_if<FrameFailure>(&event)) {
        co_await send_close(failure->close_code);
        LOG_WARN("WebSocket error from {}: {}", c_->peer, failure->error.message());
        co_return false;
      }
      const ClientFrame& frame = std::get<ClientFrame>(event);
      switch (frame.kind) {
        case ClientFrame::Kind::text: {
          const bool served = co_await serve_text(frame.payload);
          if (!served) co_return false;
          break;
        }
        case ClientFrame::Kind::ping: {
          FrameBatch batch;
          batch.add(FrameKind::pong, frame.payload);
          error_code error;
          const Sent sent = co_await send(batch, error);
          if (sent == Sent::failed) LOG_WARN("Failed to send pong: {}", error.message());
          if (sent != Sent::written) co_return false;
          break;
        }
        case ClientFrame::Kind::close:
          // The closing handshake: the client's code comes back (normal when it gave none).
          co_await send_close(frame.close_code == websocket::close_code::none
                                  ? std::uint16_t{websocket::close_code::normal}
                                  : frame.close_code);
          LOG_INFO("Client {} requested close: {}", c_->peer, close_frame_text(frame));
          co_return false;
        case ClientFrame::Kind::binary:
        case ClientFrame::Kind::pong:
          break;
      }
    }
  }

  // Sends a Close frame and ends the sending half; the connection then ends.
  asio::awaitable<void> send_close(std::uint16_t code) {
    const std::string payload = close_payload(code);
    FrameBatch batch;
    batch.add(FrameKind::close, payload);
    error_code ignored;
    if ((co_await send(batch, ignored, true)) == Sent::written) c_->socket->shutdown_send();
  }

  // False once the connection is to end.
  asio::awaitable<bool> serve_text(std::string_view text) {
    const std::optional<Json> message = platform::parse_json(text);
    if (!message) co_return true;
    if (c_->protocol == Protocol::undetected) decide_protocol(*message);
    if (c_->protocol == Protocol::pellart) co_return co_await serve_pellart(*message);
    co_return co_await serve_native(*message);
  }

  void decide_protocol(const Json& message) {
    if (platform::json_member(message, "action")) {
      c_->island_key = island_key_of(message);
      c_->protocol = Protocol::pellart;
      LOG_INFO("Protocol detected: PELLART for session {} from {}", c_->island_key, c_->peer);
      c_->updates_subscription.reset();
      c_->updates_rx.reset();
    } else if (platform::json_member(message, "type")) {
      c_->protocol = Protocol::native;
      LOG_INFO("Protocol detected: BRENVOSKEL from {}", c_->peer);
    }
  }

  asio::awaitable<bool> serve_pellart(const Json& message) {
    const pellart_compat::RelayContext relay{c_->islands, c_->validator_url, c_->synchronizer_id};
    const pellart_compat::PellartConnection from{c_->addr, c_->island_key, c_->outgoing_tx};
    const std::vector<std::string> replies =
        co_await pellart_compat::handle_pellart_message(relay, from, message);
    if (replies.empty()) co_return true;
    error_code error;
    const Sent sent = co_await write_texts(
        replies, [](const std::string& text) { return std::string_view(text); }, error);
    if (sent == Sent::failed) LOG_WARN("Failed to send Pellart reply to {}: {}", c_->peer, error.message());
    co_return sent != Sent::ended;
  }

  asio::awaitable<bool> serve_native(const Json& message) {
    const node::NativeOutcome outcome = node::handle_native_message(manager(), message);
    switch (outcome.kind) {
      case node::NativeOutcome::Kind::joined: {
        LOG_INFO("Client {} joining session {}", c_->peer, outcome.session_id);
        error_code error;
        const Sent sent = co_await write_texts(
            std::span(&outcome.reply, 1), [](const std::string& text) { return std::string_view(text); },
            error);
        if (sent == Sent::failed) LOG_WARN("Failed to send initial state to {}: {}", c_->peer, error.message());
        co_return sent != Sent::ended;
      }
      case node::NativeOutcome::Kind::unknown_type:
        LOG_DEBUG("Unknown Brenvoskel message type: {}", outcome.type);
        break;
      case node::NativeOutcome::Kind::patched:
      case node::NativeOutcome::Kind::ignored:
        break;
    }
    co_return true;
  }

  // --- updates and pings ---

  // Every update waiting, as state_update texts built once per update for every connection.
  // A client that fell behind by more than the broadcast holds is closed like one whose queue
  // overflowed: it would otherwise miss updates without knowing.
  asio::awaitable<bool> forward_updates() {
    if (!c_->updates_rx) co_return true;
    std::vector<std::shared_ptr<const node::SessionUpdate>> updates;
    for (;;) {
      auto update = c_->updates_rx->try_recv();
      if (update) {
        updates.push_back(std::move(*update));
      } else if (update.error() == platform::ChannelErrc::lagged) {
        co_await close_too_far_behind(nullptr);
        co_return false;
      } else {
        break;
      }
    }
    if (updates.empty()) co_return true;
    error_code error;
    const Sent sent = co_await write_texts(
        updates, [](const auto& update) { return std::string_view(*update->text); }, error);
    if (sent == Sent::failed) LOG_WARN("Failed to send Brenvoskel update to {}: {}", c_->peer, error.message());
    co_return sent == Sent::written;
  }

  asio::awaitable<bool> ping() {
    if (c_->pings_due == 0) co_return true;
    FrameBatch batch;
    for (; c_->pings_due > 0; --c_->pings_due) batch.add(FrameKind::ping, kPingPayload);
    error_code error;
    const Sent sent = co_await send(batch, error);
    if (sent == Sent::failed) LOG_DEBUG("Ping failed for {}: {}", c_->peer, error.message());
    co_return sent == Sent::written;
  }

  // --- the end ---

  // What ends with the loop at once: the watcher, the timers, the update subscription.
  void stop() noexcept {
    c_->ended = true;
    c_->idle = false;
    c_->updates_subscription.reset();
    c_->ping_timer.cancel();
    c_->write_timer.cancel();
  }

  // What ends once the client has left its island: its queue (later pushes fail) and the
  // socket.
  void release() noexcept {
    c_->outgoing_rx.close();
    c_->socket->close();
    resume_watcher(*c_);
  }

  asio::awaitable<void> end() {
    stop();
    if (c_->protocol == Protocol::pellart) {
      const pellart_compat::RelayContext relay{c_->islands, c_->validator_url, c_->synchronizer_id};
      const pellart_compat::PellartConnection from{c_->addr, c_->island_key, c_->outgoing_tx};
      co_await pellart_compat::remove_client(relay, from);
    }
    LOG_INFO("WebSocket connection closed for {}", c_->peer);
    release();
  }

  // end() for when it cannot be awaited: the departure goes to a task of its own.
  void abandon() noexcept {
    stop();
    release();
    try {
      if (c_->protocol == Protocol::pellart) {
        c_->islands->spawn([](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
          const pellart_compat::RelayContext relay{c->islands, c->validator_url, c->synchronizer_id};
          const pellart_compat::PellartConnection from{c->addr, c->island_key, c->outgoing_tx};
          co_await pellart_compat::remove_client(relay, from);
          LOG_INFO("WebSocket connection closed for {}", c->peer);
        }(c_));
      } else {
        LOG_INFO("WebSocket connection closed for {}", c_->peer);
      }
    } catch (...) {
      // Out of memory, or the runtime is going: the island keeps the record until its next
      // push to the closed queue drops it.
    }
  }

  node::SimpleSessionManager& manager() const { return updates_->manager(); }

  std::shared_ptr<Connection> c_;
  std::shared_ptr<UpdateWakeups> updates_;
};

}  // namespace

asio::awaitable<void> serve_websocket_client(
    std::unique_ptr<ClientSocket> socket, asio::ip::tcp::endpoint addr, std::string received,
    std::string validator_url, std::string synchronizer_id, std::shared_ptr<UpdateWakeups> updates,
    std::shared_ptr<pellart_compat::PellartIslandRegistry> islands,
    std::shared_ptr<ConnectionLane> lane, WebSocketSettings settings) {
  const auto strand = lane->strand();
  auto c = std::make_shared<Connection>(std::move(socket), std::move(lane), addr, std::move(validator_url),
                                        std::move(synchronizer_id), std::move(islands),
                                        make_outgoing_queue(settings.queue_limit), settings);
  c->frames.append(received);
  // An overflow comes from whichever thread pushed; the loop may be waiting for room to write
  // rather than for the queue, so the wait is cut short on the connection's strand.
  c->outgoing_rx.on_overflow([weak = std::weak_ptr<Connection>(c), strand] {
    asio::post(strand, [weak] {
      const auto c = weak.lock();
      if (!c || c->ended) return;
      c->overflowed = true;
      c->socket->cancel_wait(Wait::writable);
    });
  });
  // The receiver first, so that every update it can hold is followed by a ring.
  c->updates_rx.emplace(updates->manager().subscribe());
  c->updates_subscription = updates->subscribe(c->bell);
  c->ping_deadline = Clock::now() + c->ping_period;
  arm_ping_timer(c);
  platform::spawn(strand, watch_socket(c));

  Session session(c, std::move(updates));
  co_await session.run();
}

asio::awaitable<void> websocket_session_task(
    asio::ip::tcp::socket stream, asio::ip::tcp::endpoint addr, std::string validator_url,
    std::string synchronizer_id, std::shared_ptr<ConnectionRegistry> connections,
    std::shared_ptr<UpdateWakeups> updates,
    std::shared_ptr<pellart_compat::PellartIslandRegistry> islands,
    std::shared_ptr<ConnectionLane> lane, WebSocketSettings settings) {
  // Every write is a whole batch already; holding it back for an acknowledgement (Nagle) would
  // only delay it, by up to the client's delayed-ACK time.
  error_code no_delay_error;
  stream.set_option(asio::ip::tcp::no_delay(true), no_delay_error);
  std::string received;
  const error_code handshake_error = co_await accept_handshake(stream, received, settings.handshake_timeout);
  if (handshake_error) {
    LOG_ERROR("Synchronizer WebSocket handshake failed: {}", handshake_error.message());
    co_return;
  }
  const std::string peer = platform::socket_address_text(addr);
  LOG_INFO("Synchronizer WebSocket handshake completed for {}", peer);

  networking::TransportEndpoints endpoints;
  endpoints.endpoint_3 = "ws://" + peer;
  const ConnectionRegistry::Entry entry = co_await connections->add(std::move(endpoints));
  LOG_INFO("Synchronizer WebSocket client {} added to connections", peer);

  co_await serve_websocket_client(make_tcp_client_socket(std::move(stream)), addr, std::move(received),
                                  std::move(validator_url), std::move(synchronizer_id),
                                  std::move(updates), std::move(islands), std::move(lane), settings);
}

}  // namespace synchronizer_node::transport_server
