#include "synchronizer_node/transport_server/websocket_session.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <variant>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_address.hpp"
#include "platform/waiter.hpp"
#include "synchronizer_node/pellart_compat/departure.hpp"
#include "synchronizer_node/pellart_compat/handler.hpp"
#include "synchronizer_node/transport_server/client_protocol.hpp"
#include "synchronizer_node/transport_server/frame_reader.hpp"
#include "synchronizer_node/transport_server/frame_writer.hpp"
#include "synchronizer_node/transport_server/log_target.hpp"
#include "synchronizer_node/transport_server/websocket_handshake.hpp"

namespace synchronizer_node::transport_server {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using relay::OutgoingReceiver;
using relay::OutgoingSender;
using relay::OutgoingText;
using Clock = std::chrono::steady_clock;
using Wait = ClientSocket::Wait;

// A ping's payload.
constexpr std::string_view kPingPayload = "\x2A";
// Above this many entries a batch vector is given back instead of kept for the next batch,
// so a burst does not leave an idle connection holding a large buffer.
constexpr std::size_t kKeptBatchCapacity = 1024;
// The most one pass of a connection's loop reads from its socket. Everything whole in it is
// served in that pass; the rest waits for the next read.
constexpr std::size_t kReadChunk = 64 * 1024;

// Who acts on the connection now.
enum class LoopState : std::uint8_t {
  serving,  // the loop is at work and does its own writing; the lane leaves the socket alone
  idle,     // the loop is parked (idle_loop); the lane writes queued texts and wakes it for
            // anything else
  ended,    // the loop has ended: the watcher, the timers and the lane stop
};

// The watcher's hand-over of the socket to the loop.
enum class ReadState : std::uint8_t {
  watching,  // the watcher waits for the socket
  readable,  // the socket has something (or an error to tell) for the loop to read; the
             // watcher waits (watcher_held) until the loop has read and served it
};

// One client's state, shared by the session task (the loop), its socket watcher, the timers'
// handlers and its lane; all of them run on the lane's strand, so nothing here is locked.
struct Connection final : relay::OutgoingListener,
                          ConnectionLane::Member,
                          std::enable_shared_from_this<Connection> {
  Connection(std::unique_ptr<ClientSocket> socket_, std::shared_ptr<ConnectionLane> lane_,
             asio::ip::tcp::endpoint addr, std::shared_ptr<const SessionContext> context_,
             std::pair<OutgoingSender, OutgoingReceiver> queue)
      : socket(std::move(socket_)),
        lane(std::move(lane_)),
        context(std::move(context_)),
        peer(platform::socket_address_text(addr)),
        client{addr, {}, std::move(queue.first)},
        outgoing_rx(std::move(queue.second)),
        bell(client.outgoing_tx),
        dispatcher(peer, context->updates->manager()),
        writer(*socket, lane->strand(), peer, context->settings.write_timeout),
        ping_timer(lane->strand()) {}

  // A text for the client while its loop is idle: its lane writes it in the next pass.
  void on_queued() noexcept override { lane->enlist(shared_from_this()); }
  void deliver() noexcept override;

  // Resumes the loop when it is idle.
  void wake() {
    if (platform::Waiter* parked = std::exchange(idle_loop, nullptr)) {
      loop = LoopState::serving;
      parked->wake();
    }
  }

  // The loop has read and served what the watcher reported: the watcher waits again.
  void resume_watcher();

  const std::unique_ptr<ClientSocket> socket;
  const std::shared_ptr<ConnectionLane> lane;
  const std::shared_ptr<const SessionContext> context;
  const std::string peer;  // the client's address as log lines show it

  // The connection as the Pellart layer sees it; its island key is set once the client turns
  // out to speak Pellart. The sender of its queue, lent to the Pellart layer, stands for the
  // connection there.
  pellart_compat::PellartConnection client;
  OutgoingReceiver outgoing_rx;
  const Doorbell bell;

  ClientDispatcher dispatcher;
  SessionWriter writer;

  LoopState loop = LoopState::serving;
  platform::Waiter* idle_loop = nullptr;
  // Texts the lane took from the queue and left to the loop (a wake-up marker among them).
  std::vector<OutgoingText> taken;
  // A batch the lane began and could not finish (the socket was full, or failed), with the
  // texts it points into; the loop sends the rest first. Made the first time that happens and
  // kept with its buffers, so a connection that never falls behind does not hold one.
  struct Unfinished {
    FrameBatch frames;
    std::vector<OutgoingText> texts;
    error_code error;
  };
  std::unique_ptr<Unfinished> unfinished;

  // The client's frames: bytes read and not yet served, and what is left of a message begun.
  FrameReader frames;
  ReadState read = ReadState::watching;
  bool watcher_held = false;  // the watcher reported the socket readable and waits for the loop

  // Session updates; dropped once the client turns out to speak Pellart, which ignores them.
  std::optional<node::SessionUpdateReceiver> updates_rx;
  UpdateWakeups::Subscription updates_subscription;

  // The client's record in the connection registry, dropped as the connection ends.
  ConnectionRegistry::Entry record;

  asio::steady_timer ping_timer;
  Clock::time_point ping_deadline;
  unsigned pings_due = 0;  // ticks passed and not yet answered with a Ping
};

bool holds_marker(const std::vector<OutgoingText>& texts) {
  return std::find(texts.begin(), texts.end(), wake_marker()) != texts.end();
}

// The lane's buffers: deliver() runs on the lane's strand and never suspends, so every
// connection served on a thread borrows the same ones instead of keeping its own.
struct LaneScratch {
  std::vector<OutgoingText> texts;
  FrameBatch frames;
};

void Connection::deliver() noexcept {
  // Only while the loop is idle: otherwise it is in the middle of a write of its own, and
  // takes the queue itself when it is done.
  if (loop != LoopState::idle) return;
  thread_local LaneScratch scratch;
  std::vector<OutgoingText>& lane_texts = scratch.texts;
  FrameBatch& lane_frames = scratch.frames;
  for (int round = 0; round < 4; ++round) {
    const std::optional<std::size_t> got = outgoing_rx.try_pop_all(lane_texts);
    if (!got) {
      if (outgoing_rx.arm(weak_from_this())) return;
      continue;  // came just now
    }
    if (*got == 0 || writer.overflowed() || holds_marker(lane_texts)) {
      // The end of the queue, or something to serve besides texts: the loop's work.
      taken.swap(lane_texts);
      lane_texts.clear();
      break;
    }
    if (lane_frames.frames() > kKeptBatchCapacity) lane_frames = FrameBatch();
    lane_frames.clear();
    lane_frames.reserve(lane_texts.size());
    for (const auto& text : lane_texts) lane_frames.add(FrameKind::text, *text);
    const ClientSocket::Transfer sent = writer.send_now(lane_frames);
    if (!lane_frames.sent()) {
      if (!unfinished) unfinished = std::make_unique<Unfinished>();
      unfinished->frames = std::move(lane_frames);
      lane_frames = FrameBatch();
      unfinished->texts.swap(lane_texts);
      lane_texts.clear();
      unfinished->error = sent.error == asio::error::would_block ? error_code{} : sent.error;
      break;
    }
    if (lane_texts.capacity() > kKeptBatchCapacity) std::vector<OutgoingText>().swap(lane_texts);
    lane_texts.clear();
  }
  wake();
}

// Waits until the socket can be read and tells the loop, which reads it; then waits until the
// loop has (resume_watcher), so the connection is not read while the loop serves what came.
// No read buffer and no coroutine are held while waiting: only the socket's wait.
void watch_socket(const std::shared_ptr<Connection>& c) {
  c->socket->when_readable(c->lane->strand(), [c](const error_code&) {
    if (c->loop == LoopState::ended) return;
    // An error shows in the read that follows.
    c->read = ReadState::readable;
    c->watcher_held = true;
    c->wake();
  });
}

void Connection::resume_watcher() {
  if (!std::exchange(watcher_held, false) || loop == LoopState::ended) return;
  watch_socket(shared_from_this());
}

// Ticks on a fixed schedule; a tick missed while the loop was busy is still counted, so it
// makes up for it with several Pings back to back.
void arm_ping_timer(const std::shared_ptr<Connection>& c) {
  c->ping_timer.expires_at(c->ping_deadline);
  c->ping_timer.async_wait([c](const error_code& error) {
    if (error || c->loop == LoopState::ended) return;
    ++c->pings_due;
    c->ping_deadline += c->context->settings.ping_period;
    c->wake();
    arm_ping_timer(c);
  });
}

std::string_view view_of(const std::string& text) { return text; }

class Session {
 public:
  explicit Session(std::shared_ptr<Connection> connection) : c_(std::move(connection)) {}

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
      if (c_->unfinished && !c_->unfinished->frames.empty()) {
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
        co_await c_->writer.close_too_far_behind(nullptr);
        co_return;
      }
      // Closed otherwise only once the connection ends; nothing can come any more.
      if (popped == 0u && queued.empty()) co_return;
      const bool marked = holds_marker(queued);
      std::erase(queued, wake_marker());
      if (queued.empty() && !marked && c_->read != ReadState::readable && c_->pings_due == 0) {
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
      c->loop = LoopState::idle;
      c->idle_loop = waiter;
    });
  }

  // --- writing ---

  // Writes `batch`; a failure is logged as `kind` says. False once the connection is to end.
  asio::awaitable<bool> write(WriteKind kind, FrameBatch& batch) {
    error_code error;
    const Sent sent = co_await c_->writer.send(batch, error);
    if (sent == Sent::failed) log_write_failure(kind, c_->peer, error);
    co_return sent == Sent::written || (sent == Sent::failed && !write_failure_ends(kind));
  }

  // Writes every text as a text frame, in one batch.
  template <class Texts, class TextOf>
  asio::awaitable<bool> write_texts(WriteKind kind, const Texts& texts, TextOf text_of) {
    FrameBatch batch;
    batch.reserve(std::size(texts));
    for (const auto& text : texts) batch.add(FrameKind::text, text_of(text));
    co_return co_await write(kind, batch);
  }

  // The rest of a batch the lane could not write at once.
  asio::awaitable<bool> finish_the_lanes_batch() {
    error_code error = std::exchange(c_->unfinished->error, error_code{});
    const Sent sent = error ? Sent::failed : co_await c_->writer.send(c_->unfinished->frames, error);
    c_->unfinished->frames.clear();
    c_->unfinished->texts.clear();
    if (sent == Sent::failed) log_write_failure(WriteKind::queued, c_->peer, error);
    co_return sent == Sent::written;
  }

  // Every text queued for the client, in order.
  asio::awaitable<bool> write_queued(std::vector<OutgoingText>& queued) {
    if (queued.empty()) co_return true;
    const bool written = co_await write_texts(
        WriteKind::queued, queued, [](const OutgoingText& text) { return std::string_view(*text); });
    queued.clear();
    co_return written;
  }

  // --- reading ---

  // Reads what the socket holds, once, and serves every whole message and control frame in it,
  // in order.
  asio::awaitable<bool> serve_message() {
    if (c_->read != ReadState::readable) co_return true;
    c_->read = ReadState::watching;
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
    c_->resume_watcher();
    co_return go_on;
  }

  // False once the connection is to end.
  asio::awaitable<bool> serve_frames() {
    for (;;) {
      const FrameEvent event = c_->frames.next();
      if (std::holds_alternative<NeedMore>(event)) co_return true;
      ClientStep step;
      if (const auto* failure = std::get_if<FrameFailure>(&event)) {
        step = c_->dispatcher.on_failure(*failure);
      } else {
        step = c_->dispatcher.on_frame(std::get<ClientFrame>(event));
      }
      const bool go_on = co_await take_step(step);
      if (!go_on) co_return false;
    }
  }

  // Does what a frame from the client asked for. False once the connection is to end.
  asio::awaitable<bool> take_step(ClientStep& step) {
    if (step.island_key) {
      c_->client.island_key = std::move(*step.island_key);
      c_->updates_subscription.reset();
      c_->updates_rx.reset();
    }
    if (step.reply) {
      FrameBatch batch;
      batch.add(step.reply->frame, step.reply->payload);
      const bool written = co_await write(step.reply->kind, batch);
      if (!written) co_return false;
    }
    if (step.pellart) {
      const bool served = co_await serve_pellart(*step.pellart);
      if (!served) co_return false;
    }
    if (step.close_code) {
      co_await c_->writer.send_close(*step.close_code);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> serve_pellart(const platform::Json& message) {
    const std::vector<std::string> replies =
        co_await pellart_compat::handle_pellart_message(c_->context->relay, c_->client, message);
    if (replies.empty()) co_return true;
    co_return co_await write_texts(WriteKind::pellart_reply, replies, view_of);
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
        co_await c_->writer.close_too_far_behind(nullptr);
        co_return false;
      } else {
        break;
      }
    }
    if (updates.empty()) co_return true;
    co_return co_await write_texts(WriteKind::update, updates,
                                   [](const auto& update) { return std::string_view(*update->text); });
  }

  asio::awaitable<bool> ping() {
    if (c_->pings_due == 0) co_return true;
    FrameBatch batch;
    for (; c_->pings_due > 0; --c_->pings_due) batch.add(FrameKind::ping, kPingPayload);
    co_return co_await write(WriteKind::ping, batch);
  }

  // --- the end ---

  // What ends with the loop at once: the watcher, the timers, the update subscription.
  void stop() noexcept {
    c_->loop = LoopState::ended;
    c_->updates_subscription.reset();
    c_->ping_timer.cancel();
    c_->writer.stop();
  }

  // What ends once the client has left its island: its queue (later pushes fail) and the
  // socket.
  void release() noexcept {
    c_->outgoing_rx.close();
    c_->socket->close();
    c_->resume_watcher();
    c_->record = ConnectionRegistry::Entry();
  }

  asio::awaitable<void> end() {
    stop();
    if (c_->dispatcher.protocol() == ClientProtocol::pellart) {
      co_await pellart_compat::remove_client(c_->context->relay, c_->client);
    }
    LOG_INFO("WebSocket connection closed for {}", c_->peer);
    release();
  }

  // end() for when it cannot be awaited: the departure goes to a task of its own.
  void abandon() noexcept {
    stop();
    release();
    try {
      if (c_->dispatcher.protocol() == ClientProtocol::pellart) {
        c_->context->relay.islands->spawn([](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
          co_await pellart_compat::remove_client(c->context->relay, c->client);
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

  std::shared_ptr<Connection> c_;
};

}  // namespace

asio::awaitable<void> serve_websocket_client(std::unique_ptr<ClientSocket> socket,
                                             asio::ip::tcp::endpoint addr, std::string received,
                                             std::shared_ptr<const SessionContext> context,
                                             std::shared_ptr<ConnectionLane> lane,
                                             ConnectionRegistry::Entry record) {
  const auto strand = lane->strand();
  const std::size_t queue_limit = context->settings.queue_limit;
  auto c = std::make_shared<Connection>(std::move(socket), std::move(lane), addr, std::move(context),
                                        relay::make_outgoing_queue(queue_limit));
  c->writer.set_owner(c);
  c->record = std::move(record);
  c->frames.append(received);
  // An overflow comes from whichever thread pushed; the loop may be waiting for room to write
  // rather than for the queue, so the wait is cut short on the connection's strand.
  c->outgoing_rx.on_overflow([weak = std::weak_ptr<Connection>(c), strand] {
    asio::post(strand, [weak] {
      const auto c = weak.lock();
      if (!c || c->loop == LoopState::ended) return;
      c->writer.on_overflow();
    });
  });
  // The receiver first, so that every update it can hold is followed by a ring.
  c->updates_rx.emplace(c->context->updates->manager().subscribe());
  c->updates_subscription = c->context->updates->subscribe(c->bell);
  c->ping_deadline = Clock::now() + c->context->settings.ping_period;
  arm_ping_timer(c);
  watch_socket(c);

  Session session(std::move(c));
  co_await session.run();
}

namespace {

// The opening handshake and the client's record, in a coroutine of its own so that what only
// they need is gone before the session starts. Nothing when the handshake failed.
asio::awaitable<std::optional<ConnectionRegistry::Entry>> accept_client(asio::ip::tcp::socket& stream,
                                                                         const asio::ip::tcp::endpoint& addr,
                                                                         std::string& received,
                                                                         const SessionContext& context) {
  // Every write is a whole batch already; holding it back for an acknowledgement (Nagle) would
  // only delay it, by up to the client's delayed-ACK time.
  error_code no_delay_error;
  stream.set_option(asio::ip::tcp::no_delay(true), no_delay_error);
  const error_code handshake_error =
      co_await accept_websocket_handshake(stream, received, context.settings.handshake_timeout);
  if (handshake_error) {
    LOG_ERROR("Synchronizer WebSocket handshake failed: {}", handshake_error.message());
    co_return std::nullopt;
  }
  const std::string peer = platform::socket_address_text(addr);
  LOG_INFO("Synchronizer WebSocket handshake completed for {}", peer);

  networking::TransportEndpoints endpoints;
  endpoints.endpoint_3 = "ws://" + peer;
  ConnectionRegistry::Entry entry = co_await context.connections->add(std::move(endpoints));
  LOG_INFO("Synchronizer WebSocket client {} added to connections", peer);
  co_return std::optional<ConnectionRegistry::Entry>(std::move(entry));
}

}  // namespace

asio::awaitable<void> websocket_session_task(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint addr,
                                             std::shared_ptr<const SessionContext> context,
                                             std::shared_ptr<ConnectionLane> lane) {
  std::string received;
  std::optional<ConnectionRegistry::Entry> entry = co_await accept_client(stream, addr, received, *context);
  if (!entry) co_return;
  // The session goes on as a task of its own and this one ends: a task awaiting it would keep
  // this frame for the connection's life.
  const auto strand = lane->strand();
  platform::spawn(strand, serve_websocket_client(make_tcp_client_socket(std::move(stream)), addr,
                                                 std::move(received), std::move(context), std::move(lane),
                                                 std::move(*entry)));
}

}  // namespace synchronizer_node::transport_server
