/*
 * Implements the non-template half of request/response: the error category for codec failures, the
 * names and debug texts of failure events, and the per-connection slot counter that outbound
 * requests wait on. A slot is taken by try_acquire or acquire and returned by release, which hands
 * it straight to the oldest waiter if there is one. forget and clear wake their waiters without
 * giving them a slot. The slot calls belong on the swarm strand, since each waiter is only a pair
 * of pointers into a suspended coroutine frame.
 */
#include "networking/libp2p/request_response.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"

namespace networking::libp2p {

namespace {

inline constexpr std::string_view kLogTarget = "networking::libp2p::request_response";

class CodecCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "request/response codec"; }
  std::string message(int value) const override {
    switch (static_cast<CodecErrc>(value)) {
      case CodecErrc::no_message: return "the stream ended before a message";
      case CodecErrc::malformed: return "malformed message";
    }
    // Any value outside CodecErrc falls through the switch to this generic text.
    return "unknown codec error";
  }
};

}  // namespace

// The function-local static gives one category object for the whole program, and every CodecErrc
// error_code points to it; it is built on the first call.
const boost::system::error_category& codec_category() noexcept {
  static const CodecCategory category;
  return category;
}

std::string_view to_string(OutboundFailureKind kind) noexcept {
  switch (kind) {
    case OutboundFailureKind::dial_failure: return "DialFailure";
    case OutboundFailureKind::timeout: return "Timeout";
    case OutboundFailureKind::connection_closed: return "ConnectionClosed";
    case OutboundFailureKind::unsupported_protocols: return "UnsupportedProtocols";
    case OutboundFailureKind::io: return "Io";
  }
  // A value outside the enum, as from a cast of a bad number, prints as Io.
  return "Io";
}

std::string_view to_string(InboundFailureKind kind) noexcept {
  switch (kind) {
    case InboundFailureKind::timeout: return "Timeout";
    case InboundFailureKind::connection_closed: return "ConnectionClosed";
    case InboundFailureKind::response_omission: return "ResponseOmission";
    case InboundFailureKind::io: return "Io";
  }
  return "Io";
}

// The doubled braces print literal braces, and {:?} prints the error text quoted and escaped, so
// an empty or multi-line message stays readable.
std::string debug_string(const OutboundFailure& event) {
  return fmt::format("OutboundFailure {{ peer: {}, request_id: {}, error: {}({:?}) }}", event.peer,
                     event.request, to_string(event.kind), event.error);
}

std::string debug_string(const InboundFailure& event) {
  return fmt::format("InboundFailure {{ peer: {}, request_id: {}, error: {}({:?}) }}", event.peer,
                     event.request, to_string(event.kind), event.error);
}

std::string debug_string(const ResponseSent& event) {
  return fmt::format("ResponseSent {{ peer: {}, request_id: {} }}", event.peer, event.request);
}

namespace request_response_detail {

// operator[] creates the connection's entry on first use. A slot is counted only while used is
// below the cap: with a cap of 2, the third call returns false.
bool StreamSlots::try_acquire(ConnectionId connection) {
  Entry& entry = entries_[connection];
  if (entry.used >= per_connection_) return false;
  ++entry.used;
  return true;
}

boost::asio::awaitable<bool> StreamSlots::acquire(const boost::asio::any_io_executor& executor,
                                                  ConnectionId connection,
                                                  std::chrono::steady_clock::time_point deadline) {
  // Fast path: no timer is made when a slot is free. Otherwise the waiter records the addresses of
  // this frame's timer and flag, which stay valid while the coroutine is suspended below.
  if (try_acquire(connection)) co_return true;
  boost::asio::steady_timer timer(executor, deadline);
  bool granted = false;
  entries_[connection].waiters.push_back({&timer, &granted});
  boost::system::error_code error;
  // The wait ends when the deadline passes or on a cancel. A cancel from release sets granted
  // first, one from forget or clear leaves it false. The error code is ignored; only granted
  // decides the result.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
  // On expiry the waiter must take itself out of the queue, or a later release would write through
  // pointers into a finished frame. After forget the entry is already gone, so the lookup finds
  // nothing.
  if (!granted) {
    if (const auto it = entries_.find(connection); it != entries_.end()) {
      auto& waiters = it->second.waiters;
      std::erase_if(waiters, [&](const Waiter& w) { return w.timer == &timer; });
    }
  }
  co_return granted;
}

void StreamSlots::release(ConnectionId connection) {
  const auto it = entries_.find(connection);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  // The first waiter takes the slot over, so used stays the same: with a cap of 2 and used at 2,
  // one release that grants a waiter leaves used at 2.
  if (!entry.waiters.empty()) {
    const Waiter next = entry.waiters.front();
    entry.waiters.pop_front();
    *next.granted = true;
    next.timer->cancel();
    return;
  }
  // The check keeps used from wrapping below zero, and an entry with no slot in use is dropped.
  if (entry.used > 0) --entry.used;
  if (entry.used == 0) entries_.erase(it);
}

void StreamSlots::forget(ConnectionId connection) {
  const auto it = entries_.find(connection);
  if (it == entries_.end()) return;
  // Cancelling without setting granted makes each waiter return false. The entry is erased before
  // they resume, so their own cleanup lookup finds nothing.
  for (const Waiter& waiter : it->second.waiters) waiter.timer->cancel();
  entries_.erase(it);
}

void StreamSlots::clear() {
  for (auto& [connection, entry] : entries_) {
    for (const Waiter& waiter : entry.waiters) waiter.timer->cancel();
  }
  entries_.clear();
}

std::size_t StreamSlots::in_use(ConnectionId connection) const {
  const auto it = entries_.find(connection);
  return it == entries_.end() ? 0 : it->second.used;
}

boost::asio::awaitable<void> wait_for_peer_end(Stream& stream) {
  std::vector<std::uint8_t> chunk;
  boost::system::error_code error;
  do {
    // An empty chunk without an error marks the end of the peer's direction; any data that arrives
    // is thrown away.
    co_await stream.read_chunk(chunk, error);
  } while (!error && !chunk.empty());
}

void log_debug(std::string_view protocol, std::string_view text) {
  LOG_DEBUG("{}: {}", protocol, text);
}

// timed_out is checked first, so an expired deadline counts as a timeout whatever error the stream
// then reports.
OutboundFailureKind outbound_kind(const boost::system::error_code& error, bool timed_out) {
  if (timed_out || error == StreamErrc::timed_out) return OutboundFailureKind::timeout;
  if (error == StreamErrc::no_connection) return OutboundFailureKind::dial_failure;
  if (error == StreamErrc::not_supported) return OutboundFailureKind::unsupported_protocols;
  if (error == StreamErrc::connection_closed) return OutboundFailureKind::connection_closed;
  return OutboundFailureKind::io;
}

// Only timeout and a closed connection get their own kind here; every other error maps to io.
InboundFailureKind inbound_kind(const boost::system::error_code& error, bool timed_out) {
  if (timed_out || error == StreamErrc::timed_out) return InboundFailureKind::timeout;
  if (error == StreamErrc::connection_closed) return InboundFailureKind::connection_closed;
  return InboundFailureKind::io;
}

}  // namespace request_response_detail

}  // namespace networking::libp2p
