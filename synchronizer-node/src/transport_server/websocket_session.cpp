#include "synchronizer_node/transport_server/websocket_session.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_address.hpp"
#include "platform/text.hpp"
#include "platform/waiter.hpp"
#include "synchronizer_node/pellart_compat/departure.hpp"
#include "synchronizer_node/pellart_compat/handler.hpp"
#include "synchronizer_node/transport_server/frame_reader.hpp"
#include "synchronizer_node/transport_server/websocket_stream.hpp"

namespace synchronizer_node::transport_server {

inline constexpr std::string_view kLogTarget = "synchronizer_node::transport_server";

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using platform::Json;
using Clock = std::chrono::steady_clock;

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

// One client's state, shared by the session task (the loop), its reader coroutine and the ping
// timer's handler; all three run on the connection's strand, so nothing here is locked.
struct Connection {
  Connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint addr_,
             std::string validator_url_, std::string synchronizer_id_,
             std::shared_ptr<pellart_compat::PellartIslandRegistry> islands_,
             std::pair<platform::OutgoingSender, platform::OutgoingReceiver> queue,
             Clock::duration ping_period_)
      : ws(std::move(socket)),
        addr(addr_),
        peer(platform::socket_address_text(addr_)),
        validator_url(std::move(validator_url_)),
        synchronizer_id(std::move(synchronizer_id_)),
        islands(std::move(islands_)),
        outgoing_tx(std::move(queue.first)),
        outgoing_rx(std::move(queue.second)),
        bell(outgoing_tx),
        ping_timer(ws.get_executor()),
        ping_period(ping_period_) {}

  WebSocket ws;
  const asio::ip::tcp::endpoint addr;
  const std::string peer;  // addr as log lines show it
  const std::string validator_url;
  const std::string synchronizer_id;
  const std::shared_ptr<pellart_compat::PellartIslandRegistry> islands;

  Protocol protocol = Protocol::undetected;
  std::string island_key;  // set with protocol == pellart

  // The sending half of the client's queue, lent to the Pellart layer: this object, at this
  // address, stands for the connection there.
  const platform::OutgoingSender outgoing_tx;
  platform::OutgoingReceiver outgoing_rx;
  const Doorbell bell;

  asio::ip::tcp::socket& socket() { return ws.next_layer().next_layer(); }

  // The client's frames: bytes read and not yet served, and what is left of a message begun.
  FrameReader frames;
  // The watcher's hand-off: the socket has something to read (or an error to tell), and the
  // watcher parked until the loop has read it.
  bool readable = false;
  platform::Waiter* reader_waiting = nullptr;
  bool ended = false;  // the loop has ended; the reader and the timer stop

  // Session updates; dropped once the client turns out to speak Pellart, which ignores them.
  std::optional<node::SessionUpdateReceiver> updates_rx;
  UpdateWakeups::Subscription updates_subscription;

  asio::steady_timer ping_timer;
  const Clock::duration ping_period;
  Clock::time_point ping_deadline;
  unsigned pings_due = 0;  // ticks passed and not yet answered with a Ping
};

void resume_reader(Connection& c) {
  if (platform::Waiter* reader = std::exchange(c.reader_waiting, nullptr)) reader->wake();
}

// Waits until the socket can be read and tells the loop, which reads it; then waits until the
// loop has, so the connection is not read while the loop serves what came. No read buffer is
// held while waiting.
asio::awaitable<void> watch_socket(std::shared_ptr<Connection> c) {
  for (;;) {
    co_await c->socket().async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (c->ended) co_return;
    // An error shows in the read that follows.
    c->readable = true;
    c->bell.ring();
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
    c->bell.ring();
    arm_ping_timer(c);
  });
}

// The island key a deciding Pellart message names: args.name when that is a text.
std::string island_key_of(const Json& message) {
  const Json* args = pellart_compat::json_member(message, "args");
  const Json* name = args ? pellart_compat::json_member(*args, "name") : nullptr;
  return name && name->is_string() ? name->get<std::string>() : std::string("unknown");
}

// A received Close frame as the close line shows it.
std::string close_frame_text(const ClientFrame& close) {
  if (close.close_code == websocket::close_code::none) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: {} }})", close.close_code,
                     platform::debug_quote(close.payload));
}

// The payload of a Close frame the node sends: the code alone.
std::array<char, 2> close_payload(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Reads the opening handshake's request and answers it. The request must arrive within
// `timeout`; bytes the client sent behind it are handed to `c.frames`.
asio::awaitable<error_code> accept_handshake(const std::shared_ptr<Connection>& c,
                                             Clock::duration timeout) {
  boost::beast::flat_static_buffer<kMaxHandshakeRequest> buffer;
  boost::beast::http::request_parser<boost::beast::http::empty_body> request;
  // The timer's handler runs on the connection's strand like this coroutine; `state` tells it
  // whether the read is still waiting.
  auto state = std::make_shared<int>(0);  // 0 reading, 1 read, 2 timed out
  asio::steady_timer timer(c->ws.get_executor());
  timer.expires_after(timeout);
  timer.async_wait([c, state](const error_code& error) {
    if (error || *state != 0) return;
    *state = 2;
    error_code ignored;
    c->socket().close(ignored);
  });
  auto [read_error, size] = co_await boost::beast::http::async_read(
      c->ws.next_layer(), buffer, request, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (*state == 2) co_return error_code(boost::beast::error::timeout);
  *state = 1;
  if (read_error) co_return read_error;
  const auto rest = buffer.data();
  c->frames.append({static_cast<const char*>(rest.data()), rest.size()});
  auto [accept_error] = co_await c->ws.async_accept(request.get(), asio::as_tuple(asio::use_awaitable));
  co_return accept_error;
}

// A write refused because Beast is in the closing handshake the client began: nothing to
// report, the read in progress ends with that Close and the loop with it.
bool failed(const error_code& error) { return error && error != websocket::error::closed; }

template <class Texts, class Text>
asio::awaitable<error_code> write_texts(WebSocket& ws, const Texts& texts, Text text_of) {
  FrameBatch batch;
  batch.reserve(std::size(texts));
  for (const auto& text : texts) batch.add(FrameKind::text, text_of(text));
  co_return co_await batch.write(ws);
}

class Session {
 public:
  Session(std::shared_ptr<Connection> connection, std::shared_ptr<UpdateWakeups> updates)
      : c_(std::move(connection)), updates_(std::move(updates)) {}

  asio::awaitable<void> run() {
    std::vector<platform::OutgoingText> queued;
    for (;;) {
      if (queued.capacity() > kKeptBatchCapacity) std::vector<platform::OutgoingText>().swap(queued);
      co_await c_->outgoing_rx.pop_all(queued);
      c_->bell.clear();
      std::erase(queued, wake_marker());
      // Each source in turn; every ready one is served on every pass, so none waits behind
      // another for more than one pass.
      const bool queued_written = co_await write_queued(queued);
      if (!queued_written) break;
      const bool message_served = co_await serve_message();
      if (!message_served) break;
      const bool updates_forwarded = co_await forward_updates();
      if (!updates_forwarded) break;
      const bool pinged = co_await ping();
      if (!pinged) break;
    }
    co_await end();
  }

 private:
  // Every text queued for the client, in order.
  asio::awaitable<bool> write_queued(std::vector<platform::OutgoingText>& queued) {
    if (queued.empty()) co_return true;
    const error_code error =
        co_await write_texts(c_->ws, queued, [](const auto& text) { return std::string_view(*text); });
    queued.clear();
    if (failed(error)) LOG_WARN("Failed to send Pellart broadcast to {}: {}", c_->peer, error.message());
    co_return !failed(error);
  }

  // Reads what the socket holds, once, and serves every whole message and control frame in it,
  // in order.
  asio::awaitable<bool> serve_message() {
    if (!c_->readable) co_return true;
    c_->readable = false;
    thread_local std::array<char, kReadChunk> chunk;
    error_code read_error;
    bool ended = false;
    for (;;) {
      const ssize_t got = ::recv(c_->socket().native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (got > 0) {
        c_->frames.append({chunk.data(), static_cast<std::size_t>(got)});
      } else if (got == 0) {
        ended = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        read_error = error_code(errno, boost::system::system_category());
      }
      break;
    }
    bool go_on = co_await serve_frames();
    if (go_on && ended) {
      LOG_INFO("WebSocket stream ended for {}", c_->peer);
      go_on = false;
    } else if (go_on && read_error) {
      LOG_WARN("WebSocket error from {}: {}", c_->peer, read_error.message());
      go_on = false;
    }
    resume_reader(*c_);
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
        case ClientFrame::Kind::text:
          co_await serve_text(frame.payload);
          break;
        case ClientFrame::Kind::ping: {
          FrameBatch batch;
          batch.add(FrameKind::pong, frame.payload);
          const error_code error = co_await batch.write(c_->ws);
          if (failed(error)) {
            LOG_WARN("Failed to send pong: {}", error.message());
            co_return false;
          }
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
    const std::array<char, 2> payload = close_payload(code);
    FrameBatch batch;
    batch.add(FrameKind::close, {payload.data(), payload.size()});
    co_await batch.write(c_->ws);
    error_code ignored;
    c_->socket().shutdown(asio::socket_base::shutdown_send, ignored);
  }

  asio::awaitable<void> serve_text(std::string_view text) {
    const std::optional<Json> message = platform::parse_json(text);
    if (!message) co_return;
    if (c_->protocol == Protocol::undetected) decide_protocol(*message);
    if (c_->protocol == Protocol::pellart) {
      co_await serve_pellart(*message);
    } else {
      co_await serve_native(*message);
    }
  }

  void decide_protocol(const Json& message) {
    if (pellart_compat::json_member(message, "action")) {
      c_->island_key = island_key_of(message);
      c_->protocol = Protocol::pellart;
      LOG_INFO("Protocol detected: PELLART for session {} from {}", c_->island_key, c_->peer);
      c_->updates_subscription.reset();
      c_->updates_rx.reset();
    } else if (pellart_compat::json_member(message, "type")) {
      c_->protocol = Protocol::native;
      LOG_INFO("Protocol detected: BRENVOSKEL from {}", c_->peer);
    }
  }

  asio::awaitable<void> serve_pellart(const Json& message) {
    const std::vector<std::string> replies = co_await pellart_compat::handle_pellart_message(
        c_->addr, c_->islands, c_->island_key, message, c_->outgoing_tx, c_->validator_url,
        c_->synchronizer_id);
    if (replies.empty()) co_return;
    const error_code error =
        co_await write_texts(c_->ws, replies, [](const std::string& text) { return std::string_view(text); });
    if (failed(error)) LOG_WARN("Failed to send Pellart reply to {}: {}", c_->peer, error.message());
  }

  asio::awaitable<void> serve_native(const Json& message) {
    const Json* type = pellart_compat::json_member(message, "type");
    if (!type || !type->is_string()) co_return;
    const auto& kind = type->get_ref<const std::string&>();
    const Json* session_id = pellart_compat::json_member(message, "sessionId");
    const bool has_session_id = session_id && session_id->is_string();
    node::SimpleSessionManager& sessions = manager();
    if (kind == "join_session") {
      if (!has_session_id) co_return;
      const auto& id = session_id->get_ref<const std::string&>();
      LOG_INFO("Client {} joining session {}", c_->peer, id);
      const std::string reply = node::state_update_text(id, sessions.join_session(id));
      const error_code error = co_await write_texts(
          c_->ws, std::span(&reply, 1), [](const std::string& text) { return std::string_view(text); });
      if (failed(error)) LOG_WARN("Failed to send initial state to {}: {}", c_->peer, error.message());
    } else if (kind == "state_patch") {
      const Json* path = pellart_compat::json_member(message, "path");
      const Json* value = pellart_compat::json_member(message, "value");
      if (!has_session_id || !path || !path->is_string() || !value) co_return;
      sessions.publish(session_id->get_ref<const std::string&>(), path->get<std::string>(), *value);
    } else {
      LOG_DEBUG("Unknown Brenvoskel message type: {}", kind);
    }
  }

  // Every update waiting, as state_update texts built once per update for every connection.
  asio::awaitable<bool> forward_updates() {
    if (!c_->updates_rx) co_return true;
    std::vector<std::shared_ptr<const node::SessionUpdate>> updates;
    for (;;) {
      auto update = c_->updates_rx->try_recv();
      if (update) {
        updates.push_back(std::move(*update));
      } else if (update.error() != platform::ChannelErrc::lagged) {
        break;
      }
    }
    if (updates.empty()) co_return true;
    const error_code error = co_await write_texts(
        c_->ws, updates, [](const auto& update) { return std::string_view(*update->text); });
    if (failed(error)) LOG_WARN("Failed to send Brenvoskel update to {}: {}", c_->peer, error.message());
    co_return !failed(error);
  }

  asio::awaitable<bool> ping() {
    if (c_->pings_due == 0) co_return true;
    FrameBatch batch;
    for (; c_->pings_due > 0; --c_->pings_due) batch.add(FrameKind::ping, kPingPayload);
    const error_code error = co_await batch.write(c_->ws);
    if (failed(error)) LOG_DEBUG("Ping failed for {}: {}", c_->peer, error.message());
    co_return !failed(error);
  }

  asio::awaitable<void> end() {
    c_->ended = true;
    c_->updates_subscription.reset();
    c_->ping_timer.cancel();
    if (c_->protocol == Protocol::pellart) {
      co_await pellart_compat::remove_client(c_->islands, c_->island_key, c_->addr, c_->outgoing_tx);
    }
    LOG_INFO("WebSocket connection closed for {}", c_->peer);
    c_->outgoing_rx.close();
    error_code ignored;
    c_->ws.next_layer().next_layer().close(ignored);
    resume_reader(*c_);
  }

  node::SimpleSessionManager& manager() const { return updates_->manager(); }

  std::shared_ptr<Connection> c_;
  std::shared_ptr<UpdateWakeups> updates_;
};

}  // namespace

asio::awaitable<void> websocket_session_task(
    asio::ip::tcp::socket stream, asio::ip::tcp::endpoint addr, std::string validator_url,
    std::string synchronizer_id, std::shared_ptr<ConnectionRegistry> connections,
    std::shared_ptr<UpdateWakeups> updates,
    std::shared_ptr<pellart_compat::PellartIslandRegistry> islands, WebSocketSettings settings) {
  auto c = std::make_shared<Connection>(std::move(stream), addr, std::move(validator_url),
                                        std::move(synchronizer_id), std::move(islands),
                                        platform::make_outgoing_queue(settings.queue_limit),
                                        settings.ping_period);
  // Every write is a whole batch already; holding it back for an acknowledgement (Nagle) would
  // only delay it, by up to the client's delayed-ACK time.
  error_code no_delay_error;
  c->socket().set_option(asio::ip::tcp::no_delay(true), no_delay_error);
  c->ws.set_option(websocket::stream_base::timeout{settings.handshake_timeout,
                                                   websocket::stream_base::none(), false});
  const error_code handshake_error = co_await accept_handshake(c, settings.handshake_timeout);
  if (handshake_error) {
    LOG_ERROR("Synchronizer WebSocket handshake failed: {}", handshake_error.message());
    co_return;
  }
  LOG_INFO("Synchronizer WebSocket handshake completed for {}", c->peer);

  networking::TransportEndpoints endpoints;
  endpoints.endpoint_3 = "ws://" + c->peer;
  const ConnectionRegistry::Entry entry = co_await connections->add(std::move(endpoints));
  LOG_INFO("Synchronizer WebSocket client {} added to connections", c->peer);

  // The receiver first, so that every update it can hold is followed by a ring.
  c->updates_rx.emplace(updates->manager().subscribe());
  c->updates_subscription = updates->subscribe(c->bell);
  c->ping_deadline = Clock::now() + settings.ping_period;
  arm_ping_timer(c);
  platform::spawn(c->ws.get_executor(), watch_socket(c));

  Session session(c, std::move(updates));
  co_await session.run();
}

}  // namespace synchronizer_node::transport_server
