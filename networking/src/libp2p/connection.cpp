/*
 * Runs one encrypted, multiplexed connection on its strand. start() builds the Yamux session and
 * spawns a read loop and a write loop. The read loop decrypts Noise frames from the byte stream
 * and feeds the plaintext to the session, or first to a pending muxer answer; the session's events
 * then complete waiting stream reads and writes, or spawn protocol negotiation for inbound
 * streams. The write loop swaps sealed frames from queued_ into sending_ and writes them out.
 * Stream calls post requests carrying a Waiter onto the strand, where slots_ hold one pending read
 * and one pending write per stream id and opens_ queues stream opens. shutdown() is the single
 * teardown path: it fails waiting requests, wakes both loops and tells the owner; an idle timer
 * and per-stream upgrade deadlines feed into it.
 */
#include "networking/libp2p/connection.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/waiter.hpp"

namespace networking::libp2p {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

inline constexpr std::string_view kLogTarget = "networking::libp2p";

// Linear search; the inbound listener uses it to accept only the protocols the behaviours named.
bool supports(const std::vector<std::string>& protocols, std::string_view protocol) {
  return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

}  // namespace

// A wakeup for one waiter. A notify that comes before the wait is kept in pending_, so it is not
// lost between the caller's check and the park. Several notifies before a wait collapse into one
// wakeup.
asio::awaitable<void> Connection::Signal::wait() {
  co_await platform::park([this](platform::Waiter* waiter) {
    if (pending_) {
      pending_ = false;
      waiter->wake();
    } else {
      waiter_ = waiter;
    }
  });
}

// Wakes the parked waiter if there is one, otherwise leaves pending_ set so the next wait()
// returns at once.
void Connection::Signal::notify() {
  if (platform::Waiter* waiter = std::exchange(waiter_, nullptr)) {
    waiter->wake();
  } else {
    pending_ = true;
  }
}

// Nothing runs until start(); both timers are bound to the strand, so their handlers run there
// too.
Connection::Connection(Strand strand, std::unique_ptr<ByteStream> stream, ConnectionId id,
                       bool outbound, Multiaddr local_address, Multiaddr remote_address,
                       std::shared_ptr<const noise::LocalIdentity> identity,
                       ConnectionConfig config)
    : strand_(std::move(strand)),
      stream_(std::move(stream)),
      config_(config),
      identity_(std::move(identity)),
      id_(id),
      outbound_(outbound),
      local_address_(std::move(local_address)),
      remote_address_(std::move(remote_address)),
      deadline_(strand_),
      idle_timer_(strand_),
      read_buffer_(new std::uint8_t[kReadBufferSize]) {}

Connection::~Connection() = default;

// ---- running ----------------------------------------------------------------------------

void Connection::start(std::weak_ptr<ConnectionOwner> owner,
                       std::shared_ptr<const std::vector<std::string>> inbound_protocols) {
  // The owner is held weakly, so an owner that is gone is simply not told about closes or inbound
  // streams.
  owner_ = std::move(owner);
  inbound_protocols_ = std::move(inbound_protocols);
  // The connection itself is the session's output: every frame Yamux emits arrives through
  // write().
  yamux::Output& output = *this;
  session_ = std::make_unique<yamux::Session>(outbound_ ? yamux::Role::client : yamux::Role::server,
                                              config_.yamux, output);
  // From here on frames are encrypted as Yamux writes into them.
  queued_.seal_while_appending(transport_.send);
  // Both buffers are marked because write_frames swaps them.
  sending_.seal_while_appending(transport_.send);
  // Lets abort() and update_idle() tell a connection that has a session and loops from one that
  // was never started.
  started_ = true;
  // No streams exist yet, so the idle timer is armed right away.
  update_idle();
  // Each loop holds a shared_ptr, which keeps the connection alive while the loop runs.
  platform::spawn(strand_, read_loop(shared_from_this()));
  platform::spawn(strand_, write_loop(shared_from_this()));
}

// Only appends and wakes the writer. Frames produced during one pass of the read loop therefore
// leave together in a single send.
void Connection::write(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
  queued_.append(header);
  queued_.append(payload);
  writer_wakeup_.notify();
}

// Holds `self` for the lifetime of the coroutine.
asio::awaitable<void> Connection::write_loop(std::shared_ptr<Connection> self) {
  co_await self->write_frames();
}

// After a close, the loop still drains what is queued, such as the GoAway from shutdown(), and
// stops only when queued_ is empty.
asio::awaitable<void> Connection::write_frames() {
  for (;;) {
    while (queued_.empty() && !closed_) co_await writer_wakeup_.wait();
    if (queued_.empty()) break;
    // New frames keep appending to queued_ while sending_ is in flight.
    std::swap(queued_, sending_);
      if (!sending_.seal(transport_.send)) {
      // The send nonce would reach its reserved last value: nothing more may be sent.
      sending_.clear();
      shutdown("noise: send nonce exhausted");
      break;
    }
    // queued_ has just been emptied, so streams that stopped at kMaxQueuedPlaintext get room
    // again.
    retry_writes();
    // Lets shutdown() close the byte stream under a write that is blocked.
    writing_ = true;
    const asio::const_buffer buffer(sending_.bytes().data(), sending_.bytes().size());
    error_code error;
    co_await stream_->write(std::span(&buffer, 1), error);
    writing_ = false;
    sending_.clear();
    // Resumes a read loop paused on the backlog check.
    writer_drained_.notify();
    if (error) {
      shutdown("write: " + error.message());
      break;
    }
  }
  // Closing the byte stream also makes a pending read fail, which ends the read loop.
  stream_->close();
}

// Holds `self` for the lifetime of the coroutine.
asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
  co_await self->read_frames();
}

asio::awaitable<void> Connection::read_frames() {
  // Plaintext already held at this point goes to the session first, but only when no muxer answer
  // is still awaited.
  if (muxer_answer_ == nullptr && !early_plaintext_.empty()) {
    const std::vector<std::uint8_t> early = std::move(early_plaintext_);
    feed(early);
  }
  error_code error;
  while (!closed_) {
    if (!open_frames() || closed_) break;
    // try_write caps stream data at kMaxQueuedPlaintext, but frames the session emits on its own
    // while receiving are not capped. Reading therefore pauses once the queue passes four times
    // the cap, until the writer drains it.
    while (queued_.plaintext_size() > 4 * kMaxQueuedPlaintext && !closed_) {
      co_await writer_drained_.wait();
    }
    if (closed_) break;
    const bool ok = co_await read_more(error);
    if (!ok) {
      // A clean end of stream from the peer is logged as a close, not as an error.
      shutdown(error == asio::error::eof ? "closed by the peer" : "read: " + error.message());
      break;
    }
  }
}

// Opens every complete frame in unread(); an incomplete tail stays for the next read. Returns
// false once the connection is closed.
bool Connection::open_frames() {
  for (;;) {
    std::span<std::uint8_t> plaintext;
    std::size_t size = 0;
    const auto result = noise::open_frame(unread(), transport_.receive, plaintext, size);
    if (result == noise::OpenResult::incomplete) return true;
    if (result == noise::OpenResult::failed) {
      shutdown("noise: a frame does not authenticate");
      return false;
    }
    // `size` is the ciphertext frame length, so the next frame starts right after it.
    read_start_ += size;
    feed(plaintext);
    if (closed_) return false;
  }
}

void Connection::feed(std::span<const std::uint8_t> plaintext) {
  if (muxer_answer_) {
    // Our lazy Yamux proposal: the listener's answer comes first.
    muxer_answer_bytes_.insert(muxer_answer_bytes_.end(), plaintext.begin(), plaintext.end());
    std::size_t consumed = 0;
    std::vector<std::uint8_t> ignored;
    const auto outcome = muxer_answer_->receive(muxer_answer_bytes_, consumed, ignored);
    if (outcome == multistream::Outcome::pending) {
      // The header may have come alone: what was read stays read.
      muxer_answer_bytes_.erase(muxer_answer_bytes_.begin(),
                                muxer_answer_bytes_.begin() + static_cast<std::ptrdiff_t>(consumed));
      return;
    }
    if (outcome != multistream::Outcome::agreed) {
      shutdown("muxer negotiation: " + muxer_answer_->error());
      return;
    }
    // Once the answer is agreed, the remaining bytes are already Yamux frames. The recursive call
    // sends them to the session, because muxer_answer_ is now null.
    muxer_answer_.reset();
    const std::vector<std::uint8_t> rest(muxer_answer_bytes_.begin() + static_cast<std::ptrdiff_t>(consumed),
                                         muxer_answer_bytes_.end());
    muxer_answer_bytes_ = {};
    if (!rest.empty()) feed(rest);
    return;
  }
  // events_ is reused on every call and holds only this pass's events.
  events_.clear();
  const bool ok = session_->receive(plaintext, events_);
  // Events decoded before a failure still take effect; shutdown() comes after them.
  handle_events();
  if (!ok) shutdown("yamux: " + session_->error());
}

void Connection::handle_events() {
  using Type = yamux::Event::Type;
  for (const auto& event : events_) {
    // shutdown() has already failed every slot, so the remaining events are skipped.
    if (closed_) return;
    switch (event.type) {
      case Type::inbound_stream:
        // At the config_.max_negotiating_inbound_streams limit, a further inbound stream is
        // refused at once.
        if (negotiating_ >= config_.max_negotiating_inbound_streams) {
          session_->release(event.stream);  // answered with RST
          break;
        }
        // A negotiation in progress counts as busy and keeps the idle timer off.
        ++negotiating_;
        update_idle();
        platform::spawn(strand_, negotiate_inbound(shared_from_this(), event.stream));
        break;
      // A reset completes a waiting write as well as a read; plain readability completes only the
      // read.
      case Type::readable:
      case Type::reset:
        if (const auto it = slots_.find(event.stream); it != slots_.end()) {
          if (it->second.read && try_read(event.stream, it->second)) it->second.read.reset();
          if (event.type == Type::reset && it->second.write && try_write(event.stream, it->second)) {
            it->second.write.reset();
          }
        }
        break;
      case Type::writable:
        if (const auto it = slots_.find(event.stream); it != slots_.end() && it->second.write) {
          if (try_write(event.stream, it->second)) it->second.write.reset();
        }
        break;
      // The peer acknowledged streams, so opens that were refused for a full backlog can try
      // again.
      case Type::acked:
        retry_opens();
        break;
      // Returning skips any events after the GoAway.
      case Type::go_away:
        shutdown("the peer ended the session (GoAway " +
                 std::to_string(static_cast<std::uint32_t>(event.code)) + ")");
        return;
    }
  }
}

// May be called off the strand. The empty cause means no log line is written.
void Connection::close() {
  asio::post(strand_, [self = shared_from_this()] { self->shutdown(""); });
}

// Before start() there is no session or loop, so only the byte stream is closed.
void Connection::abort() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->started_) {
      self->shutdown("");
    } else {
      self->stream_->close();
    }
  });
}

// Idempotent through closed_; later calls return at once.
void Connection::shutdown(std::string cause) {
  if (closed_) return;
  closed_ = true;
  // The GoAway goes through write() into queued_, and the write loop still flushes it before
  // exiting.
  if (session_ && !session_->failed()) session_->go_away(yamux::GoAwayCode::normal);
  // Slots are failed but kept, so their timed_out flags survive.
  for (auto& [id, slot] : slots_) fail_slot(slot, StreamErrc::connection_closed);
  for (const auto& open : opens_) {
    *open.error = StreamErrc::connection_closed;
    open.waiter->wake();
  }
  opens_.clear();
  idle_timer_.cancel();
  // A writer stuck on a peer that does not read would keep the connection for ever.
  if (writing_) stream_->close();
  // Wakes the writer so it can drain and exit, and wakes a reader paused on the backlog.
  writer_wakeup_.notify();
  writer_drained_.notify();
  if (!cause.empty()) LOG_DEBUG("connection {} to {} closed: {}", id_, info_->peer, cause);
  // The owner is told last, once every waiter has been woken.
  if (const auto owner = owner_.lock()) owner->on_connection_closed(shared_from_this(), cause);
}

// Arms the idle timer when there are no streams and no negotiations, and cancels it when either
// appears.
void Connection::update_idle() {
  if (closed_ || !started_) return;
  // Streams that are still open in Yamux count as busy.
  const bool busy = session_->stream_count() > 0 || negotiating_ > 0;
  if (busy) {
    if (idle_armed_) idle_timer_.cancel();
    idle_armed_ = false;
    return;
  }
  // An armed timer keeps its original deadline; further idle calls do not extend it.
  if (idle_armed_) return;
  idle_armed_ = true;
  idle_timer_.expires_after(config_.idle_timeout);
  idle_timer_.async_wait([weak = weak_from_this()](const error_code& error) {
    if (error) return;
    // The flag is checked again because a cancel can race with an expiry that has already been
    // queued. With an idle_timeout of 30000 the cause reads "idle for 30000 ms".
    if (const auto self = weak.lock(); self && self->idle_armed_) {
      self->shutdown("idle for " + std::to_string(self->config_.idle_timeout.count()) + " ms");
    }
  });
}

asio::awaitable<void> Connection::negotiate_inbound(std::shared_ptr<Connection> self,
                                                  std::uint32_t id) {
  co_await self->negotiate(id);
}

// The stream handle owns the id, so leaving early resets the stream. The deadline bounds the whole
// negotiation to upgrade_timeout.
asio::awaitable<void> Connection::negotiate(std::uint32_t id) {
  Stream stream(shared_from_this(), id);
  arm_deadline(id);
  multistream::Listener listener([protocols = inbound_protocols_](std::string_view p) {
    return supports(*protocols, p);
  });
  std::vector<std::uint8_t> in, out;
  std::vector<std::uint8_t> buffer(multistream::kMaxMessageBytes + 2);
  error_code error;
  bool agreed = false;
  while (!agreed) {
    const std::size_t n = co_await stream.read_some(buffer, error);
    // An error, or the peer closing before agreement, ends the negotiation as failed.
    if (error || n == 0) break;
    in.insert(in.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    std::size_t consumed = 0;
    const auto outcome = listener.receive(in, consumed, out);
    // Only consumed bytes are dropped; a partial message stays for the next read.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (!out.empty()) {
      co_await stream.write(out, error);
      out.clear();
      if (error) break;
    }
    if (outcome == multistream::Outcome::failed) break;
    agreed = outcome == multistream::Outcome::agreed;
  }
  // The counter goes down on both outcomes, so update_idle sees the right count.
  --negotiating_;
  if (!agreed || closed_) {
    update_idle();
    co_return;  // dropping the stream resets it
  }
  // The deadline is lifted only on success; a failed stream is dropped instead.
  disarm_deadline(id);
  stream.protocol_ = listener.protocol();
  // Bytes that arrived after the agreement belong to the protocol; the stream's first reads return
  // them.
  stream.unread_ = std::move(in);
  if (const auto owner = owner_.lock()) owner->on_inbound_stream(shared_from_this(), std::move(stream));
}

// May run off the strand. The open itself is posted to the strand with pointers to `id` and
// `error`, which stay valid because this frame is parked until the waiter wakes.
asio::awaitable<Stream> Connection::open_stream(std::vector<std::string> protocols, error_code& error) {
  error = {};
  auto self = shared_from_this();
  std::uint32_t id = 0;
  co_await platform::park([&](platform::Waiter* waiter) {
    asio::post(strand_, [&, self, waiter = platform::PostedWaiter(waiter)]() mutable {
      self->begin_open({waiter.take(), &id, &error});
    });
  });
  if (error) co_return Stream();
  Stream stream(self, id);
  multistream::Dialer dialer(std::move(protocols));
  std::vector<std::uint8_t> out, in;
  // The dialer writes its first proposal into `out`.
  dialer.start(out);
  co_await stream.write(out, error);
  std::vector<std::uint8_t> buffer(multistream::kMaxMessageBytes + 2);
  auto outcome = multistream::Outcome::pending;
  while (!error && outcome == multistream::Outcome::pending) {
    const std::size_t n = co_await stream.read_some(buffer, error);
    if (error) break;
    // The peer closed before agreeing on anything.
    if (n == 0) {
      error = StreamErrc::negotiation_failed;
      break;
    }
    in.insert(in.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    std::size_t consumed = 0;
    out.clear();
    outcome = dialer.receive(in, consumed, out);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (!out.empty()) co_await stream.write(out, error);
  }
  // A declined proposal and a broken exchange report different errors.
  if (!error && outcome == multistream::Outcome::declined) error = StreamErrc::not_supported;
  if (!error && outcome == multistream::Outcome::failed) error = StreamErrc::negotiation_failed;
  // Posted because this coroutine may be off the strand; it runs on success and on failure alike.
  asio::post(strand_, [self, id] { self->disarm_deadline(id); });
  if (error) co_return Stream();
  stream.protocol_ = dialer.protocol();
  stream.unread_ = std::move(in);
  co_return stream;
}

// ---- stream operations, on the strand ----------------------------------------------------

void Connection::begin_open(const OpenRequest& request) {
  // Fails at once when there is no session or the connection is closing.
  if (closed_ || !started_) {
    *request.error = StreamErrc::connection_closed;
    request.waiter->wake();
    return;
  }
  // While any open is queued, new opens wait behind it, so opens keep their order.
  if (!opens_.empty()) {
    opens_.push_back(request);
    return;
  }
  yamux::OpenRefusal refusal{};
  if (const auto id = session_->open_stream(&refusal)) {
    *request.id = *id;
    arm_deadline(*id);
    update_idle();
    request.waiter->wake();
    return;
  }
  // A full acknowledgement backlog is temporary; the request waits for an acked event.
  if (refusal == yamux::OpenRefusal::ack_backlog_full) {
    opens_.push_back(request);
    return;
  }
  *request.error = refusal == yamux::OpenRefusal::going_away ? StreamErrc::connection_closed
                                                             : StreamErrc::too_many_streams;
  request.waiter->wake();
}

// Works in order and stops at the first open still refused for a full backlog; any other refusal
// completes that request with too_many_streams.
void Connection::retry_opens() {
  while (!opens_.empty() && !closed_) {
    const OpenRequest request = opens_.front();
    yamux::OpenRefusal refusal{};
    const auto id = session_->open_stream(&refusal);
    if (!id && refusal == yamux::OpenRefusal::ack_backlog_full) return;
    opens_.pop_front();
    if (id) {
      *request.id = *id;
      arm_deadline(*id);
      update_idle();
    } else {
      *request.error = StreamErrc::too_many_streams;
    }
    request.waiter->wake();
  }
}

// slots_[id] creates the slot if it is missing. An incomplete read stays in the slot until a
// readable or reset event.
void Connection::begin_read(std::uint32_t id, const ReadRequest& request) {
  Slot& slot = slots_[id];
  slot.read = request;
  if (try_read(id, slot)) slot.read.reset();
}

// Returns true when the request is completed and its waiter woken; false leaves it pending.
bool Connection::try_read(std::uint32_t id, Slot& slot) {
  ReadRequest& request = *slot.read;
  if (request.chunk) request.chunk->clear();  // empty unless data is taken below
  const auto view = session_ ? session_->stream(id) : std::nullopt;
  // The error is chosen in order: timed_out if the deadline fired, connection_closed while
  // closing, otherwise reset.
  if (!view || view->reset) {
    *request.error = slot.timed_out ? StreamErrc::timed_out
                     : closed_      ? StreamErrc::connection_closed
                                    : StreamErrc::reset;
  } else if (view->readable > 0) {
    // A chunk request takes the buffered data as a whole; otherwise the data is copied into `out`.
    if (request.chunk) {
      session_->take(id, *request.chunk);
      *request.count = request.chunk->size();
    } else {
      *request.count = session_->read(id, request.out);
    }
  } else if (view->remote_closed) {
    *request.count = 0;
  } else if (closed_) {
    *request.error = StreamErrc::connection_closed;
  } else {
    return false;
  }
  request.waiter->wake();
  return true;
}

// Same pattern as begin_read, for the stream's single pending write.
void Connection::begin_write(std::uint32_t id, const WriteRequest& request) {
  Slot& slot = slots_[id];
  slot.write = request;
  if (try_write(id, slot)) slot.write.reset();
}

// Loops until all data is handed to the session or the write is blocked. Blocked writes are
// resumed by retry_writes or a writable event.
bool Connection::try_write(std::uint32_t id, Slot& slot) {
  WriteRequest& request = *slot.write;
  for (;;) {
    const auto view = session_ ? session_->stream(id) : std::nullopt;
    // A closed connection is checked first, so every write fails with connection_closed.
    if (closed_) {
      *request.error = StreamErrc::connection_closed;
    } else if (!view || view->reset) {
      *request.error = slot.timed_out ? StreamErrc::timed_out : StreamErrc::reset;
    } else if (view->local_closed) {
      // With fin already sent, a locally closed stream is the normal end of the write; otherwise
      // it is an error.
      if (!request.fin_sent) *request.error = StreamErrc::write_closed;
    } else if (!request.data.empty()) {
      const std::size_t queued = queued_.plaintext_size();
      // Each id is registered at most once; the writer retries it after its next swap.
      if (queued >= kMaxQueuedPlaintext) {
        if (std::find(waiting_for_room_.begin(), waiting_for_room_.end(), id) == waiting_for_room_.end()) {
          waiting_for_room_.push_back(id);
        }
        return false;
      }
      // If the cap were 1000 and 700 bytes were queued, a 500-byte request would pass 300 bytes
      // now without fin, and the rest later.
      const std::size_t room = kMaxQueuedPlaintext - queued;
      const std::size_t take = std::min(room, request.data.size());
      // fin rides only on the last piece.
      const bool fin = request.fin && take == request.data.size();
      const std::size_t n = session_->write(id, request.data.first(take), fin);
      if (n == 0) return false;  // the window is shut: a window update resumes it
      request.data = request.data.subspan(n);
      request.fin_sent = fin && request.data.empty();
      continue;
    } else if (request.fin) {
      session_->close(id);
      request.fin_sent = true;
    }
    request.waiter->wake();
    return true;
  }
}

// The list is swapped out, so ids that block again register in a fresh list.
void Connection::retry_writes() {
  std::vector<std::uint32_t> ids;
  ids.swap(waiting_for_room_);
  for (const std::uint32_t id : ids) {
    const auto it = slots_.find(id);
    if (it != slots_.end() && it->second.write && try_write(id, it->second)) it->second.write.reset();
  }
}

// Wakes and clears both pending requests and cancels the deadline; the slot itself stays.
void Connection::fail_slot(Slot& slot, error_code error) {
  if (slot.read) {
    *slot.read->error = error;
    slot.read->waiter->wake();
    slot.read.reset();
  }
  if (slot.write) {
    *slot.write->error = error;
    slot.write->waiter->wake();
    slot.write.reset();
  }
  if (slot.deadline) slot.deadline->cancel();
}

// After shutdown() no half-close is sent.
void Connection::close_stream(std::uint32_t id) {
  if (session_ && !closed_) session_->close(id);
}

// Local waiters fail with reset right away rather than waiting for a session event.
void Connection::reset_stream(std::uint32_t id) {
  if (!session_) return;
  session_->reset(id);
  if (const auto it = slots_.find(id); it != slots_.end()) fail_slot(it->second, StreamErrc::reset);
}

// The only path that erases a slot. Releasing the last stream lets update_idle arm the idle timer.
void Connection::release_stream(std::uint32_t id) {
  if (const auto it = slots_.find(id); it != slots_.end()) {
    fail_slot(it->second, StreamErrc::reset);
    slots_.erase(it);
  }
  if (!session_) return;
  session_->release(id);
  update_idle();
}

// Assigning a new timer destroys any earlier one, which cancels its wait.
void Connection::arm_deadline(std::uint32_t id) {
  Slot& slot = slots_[id];
  slot.deadline = std::make_unique<asio::steady_timer>(strand_);
  slot.deadline->expires_after(config_.upgrade_timeout);
  slot.deadline->async_wait([weak = weak_from_this(), id](const error_code& error) {
    if (error) return;
    const auto self = weak.lock();
    if (!self) return;
    const auto it = self->slots_.find(id);
    if (it == self->slots_.end()) return;
    // Recorded so that later reads and writes report timed_out rather than reset.
    it->second.timed_out = true;
    self->session_->reset(id);
    self->fail_slot(it->second, StreamErrc::timed_out);
  });
}

// Cancels the timer and frees it; the slot itself stays.
void Connection::disarm_deadline(std::uint32_t id) {
  if (const auto it = slots_.find(id); it != slots_.end() && it->second.deadline) {
    it->second.deadline->cancel();
    it->second.deadline.reset();
  }
}

}  // namespace networking::libp2p
