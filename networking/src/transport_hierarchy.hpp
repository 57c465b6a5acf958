// One client's transport record: the endpoints it can be reached on, the order in which the
// transport kinds are preferred, and the slot for the transport in use; with the message
// record every transport carries and the interface the transports implement.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "platform/async_rwlock.hpp"

namespace networking {

// The kinds of transport a record can prefer, named by their position; which transport
// each stands for is fixed by the connect operations.
enum class TransportKind : std::uint8_t { First = 0, Second = 1, Third = 2, Fourth = 3 };

// The endpoint URLs of one client, each absent or a text. The QUIC (WebTransport) endpoint
// comes first and the WebSocket endpoint third; the node never fills the other two.
struct TransportEndpoints {
  std::optional<std::string> endpoint_1;
  std::optional<std::string> endpoint_2;
  std::optional<std::string> endpoint_3;
  std::optional<std::string> endpoint_4;

  friend bool operator==(const TransportEndpoints&, const TransportEndpoints&) = default;
};

// The unit every transport sends and receives.
struct TransportMessage {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> payload;
  std::chrono::sys_time<std::chrono::nanoseconds> timestamp{};

  friend bool operator==(const TransportMessage&, const TransportMessage&) = default;
};

// Why a transport operation failed: the underlying channel's error, or a unit that does not
// decode.
struct TransportError {
  std::string message;
};

// Lets boost::system::result<T, TransportError>::value() throw.
[[noreturn]] void throw_exception_from_error(const TransportError& error,
                                             const boost::source_location& location);

template <typename T>
using TransportResult = boost::system::result<T, TransportError>;

// A message channel to one peer. Each operation needs the transport to itself: callers take
// the write side of the lock that holds it.
class Transport {
 public:
  virtual ~Transport() = default;

  // Delivers one message as one unit of the channel.
  virtual boost::asio::awaitable<TransportResult<void>> send(const TransportMessage& message) = 0;
  // Waits for the next unit; nothing when the peer has ended the channel in order.
  virtual boost::asio::awaitable<TransportResult<std::optional<TransportMessage>>> receive() = 0;
  // Ends the channel from this side.
  virtual boost::asio::awaitable<TransportResult<void>> close() = 0;
};

// The slot for the transport in use: shared so several tasks can reach it; empty until a
// connect operation fills it.
using ActiveTransport = std::shared_ptr<platform::AsyncRwLock<std::unique_ptr<Transport>>>;

// One client's transport record. It has no lock of its own; its holders put it behind one.
class TransportHierarchy {
 public:
  // The record for `endpoints`, preferring the kinds in the order First to Fourth, with an
  // empty slot.
  explicit TransportHierarchy(TransportEndpoints endpoints);

  const std::array<TransportKind, 4>& preference_order() const { return preference_order_; }
  const TransportEndpoints& endpoints() const { return endpoints_; }
  const ActiveTransport& active_transport() const { return active_transport_; }

 private:
  std::array<TransportKind, 4> preference_order_;
  TransportEndpoints endpoints_;
  ActiveTransport active_transport_;
};

}  // namespace networking
