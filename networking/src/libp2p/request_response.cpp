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
    return "unknown codec error";
  }
};

}  // namespace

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

boost::asio::awaitable<bool> SlotWaiters::acquire(const boost::asio::any_io_executor& executor,
                                                  ConnectionId connection,
                                                  std::chrono::steady_clock::time_point deadline) {
  if (slots_.try_acquire(connection)) co_return true;
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(executor);
  boost::asio::steady_timer signal(executor, StreamSlots::TimePoint::max());
  bool granted = false;
  const StreamSlots::Ticket ticket = next_ticket_++;
  slots_.wait(connection, ticket, deadline);
  waiters_.emplace(ticket, Waiter{&signal, &granted});
  arm();
  boost::system::error_code error;
  co_await signal.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
  co_return granted;
}

void SlotWaiters::wake(StreamSlots::Ticket ticket, bool granted) {
  const auto it = waiters_.find(ticket);
  if (it == waiters_.end()) return;
  *it->second.granted = granted;
  it->second.signal->cancel();
  waiters_.erase(it);
}

void SlotWaiters::arm() {
  const auto due = slots_.next_wake();
  if (!timer_ || due == armed_for_) return;
  armed_for_ = due;
  timer_->expires_at(due);
  timer_->async_wait([this](const boost::system::error_code& error) {
    if (error) return;  // re-armed, or the member is gone
    armed_for_ = StreamSlots::TimePoint::max();
    for (const StreamSlots::Ticket ticket : slots_.expire(StreamSlots::Clock::now())) wake(ticket, false);
    arm();
  });
}

void SlotWaiters::release(ConnectionId connection) {
  if (const auto ticket = slots_.release(connection)) {
    wake(*ticket, true);
    arm();
  }
}

void SlotWaiters::forget(ConnectionId connection) {
  for (const StreamSlots::Ticket ticket : slots_.forget(connection)) wake(ticket, false);
  arm();
}

void SlotWaiters::clear() {
  for (const StreamSlots::Ticket ticket : slots_.clear()) wake(ticket, false);
  if (timer_) timer_->cancel();
  armed_for_ = StreamSlots::TimePoint::max();
}

boost::asio::awaitable<void> wait_for_peer_end(Stream& stream) {
  std::vector<std::uint8_t> chunk;
  boost::system::error_code error;
  do {
    co_await stream.read_chunk(chunk, error);
  } while (!error && !chunk.empty());
}

void log_debug(std::string_view protocol, std::string_view text) {
  LOG_DEBUG("{}: {}", protocol, text);
}

OutboundFailureKind outbound_kind(const boost::system::error_code& error, bool timed_out) {
  if (timed_out || error == StreamErrc::timed_out) return OutboundFailureKind::timeout;
  if (error == StreamErrc::no_connection) return OutboundFailureKind::dial_failure;
  if (error == StreamErrc::not_supported) return OutboundFailureKind::unsupported_protocols;
  if (error == StreamErrc::connection_closed) return OutboundFailureKind::connection_closed;
  return OutboundFailureKind::io;
}

InboundFailureKind inbound_kind(const boost::system::error_code& error, bool timed_out) {
  if (timed_out || error == StreamErrc::timed_out) return InboundFailureKind::timeout;
  if (error == StreamErrc::connection_closed) return InboundFailureKind::connection_closed;
  return InboundFailureKind::io;
}

}  // namespace request_response_detail

}  // namespace networking::libp2p
