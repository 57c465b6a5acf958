// The per-client transport record: the endpoints a client can be reached on and the slot for
// the transport in use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/async_rwlock.hpp"
#include "platform/binary_record.hpp"
#include "platform/error.hpp"
#include "platform/record_time.hpp"

namespace networking {

// The kinds of transport a record can prefer, named by their position.
enum class TransportKind : std::uint8_t { kind_0 = 0, kind_1 = 1, kind_2 = 2, kind_3 = 3 };

// Up to four endpoint URLs: the QUIC (WebTransport) endpoint first, the WebSocket endpoint
// third; the second and fourth are never filled by the node.
struct TransportEndpoints {
  // Not an aggregate on purpose: g++ 12 frees the strings of a braced aggregate temporary
  // that is passed into a co_await expression (`co_await registry->add({"ws://..."})`) while
  // the callee still uses them. With a constructor the same call is safe.
  TransportEndpoints() = default;
  TransportEndpoints(std::optional<std::string> first, std::optional<std::string> second,
                     std::optional<std::string> third, std::optional<std::string> fourth)
      : endpoint_1(std::move(first)),
        endpoint_2(std::move(second)),
        endpoint_3(std::move(third)),
        endpoint_4(std::move(fourth)) {}

  friend bool operator==(const TransportEndpoints&, const TransportEndpoints&) = default;

  std::optional<std::string> endpoint_1;
  std::optional<std::string> endpoint_2;
  std::optional<std::string> endpoint_3;
  std::optional<std::string> endpoint_4;
};

// The unit every transport carries. Its binary form, 24 + P + T bytes: the id (u64), the
// payload's length P (u64) and bytes, the time text's length T (u64) and the RFC 3339 text.
struct TransportMessage {
  // Chosen by the sender.
  std::uint64_t id = 0;
  // The application's bytes, opaque to the transports.
  std::vector<std::uint8_t> payload;
  // Chosen by the sender.
  platform::RecordTime timestamp;

  static constexpr std::string_view record_name = "struct TransportMessage";
  template <class Self, class Sink>
  static void record_fields(Self& self, Sink& sink) {
    sink(self.id, self.payload, self.timestamp);
  }

  std::size_t encoded_size() const noexcept { return 24 + payload.size() + timestamp.text_length(); }
  // Exactly encoded_size() bytes in one allocation.
  std::vector<std::uint8_t> encode() const;
  // Appends the encoding after what `out` holds (a frame header); reserve
  // out.size() + encoded_size() first and nothing is allocated.
  void encode_into(std::vector<std::uint8_t>& out) const;
  // The message at the front of `bytes`; whatever follows it is ignored. Fails on input that
  // ends early, a payload or time length beyond the bytes, a time text that is not UTF-8 or
  // not an RFC 3339 date-time (any offset is read and converted to UTC).
  static platform::DecodeResult<TransportMessage> decode(platform::ByteView bytes);

  friend bool operator==(const TransportMessage&, const TransportMessage&) = default;
};

// What went wrong in a transport operation.
enum class TransportErrorKind {
  channel,         // the connection, stream or handshake failed, or the peer went away
  decode,          // a unit arrived whole but is not a TransportMessage
  frame_too_long,  // a length prefix or a sealed body beyond the frame limit
};

// The failure of a transport operation. The message is the underlying library's or peer's
// text; the transports add no words of their own around it and log nothing.
class TransportError : public platform::Error {
 public:
  TransportError(TransportErrorKind kind, std::string message,
                 std::vector<std::string> causes = {})
      : platform::Error(std::move(message), std::move(causes)), kind_(kind) {}

  TransportErrorKind kind() const noexcept { return kind_; }

 private:
  TransportErrorKind kind_;
};

// A message channel to a peer. One operation at a time per object (callers hold the write
// side of the slot's lock). Every operation throws TransportError on failure.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<void> send(const TransportMessage& message) = 0;
  // Nothing once the peer has ended the channel in the orderly way.
  virtual boost::asio::awaitable<std::optional<TransportMessage>> receive() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

using ActiveTransport = platform::AsyncRwLock<std::unique_ptr<Transport>>;

struct TransportOptions;

struct TransportHierarchy {
  explicit TransportHierarchy(TransportEndpoints endpoints);

  // Tries every endpoint that is present, in preference_order, each within
  // options.attempt_limit (transport_hierarchy/connect.hpp says which kind is which). The first
  // transport that connects replaces the one in active_transport, which is closed, under the
  // slot's write lock. When every attempt fails, throws TransportError with one cause per
  // attempt. Logs each attempt and its outcome (target networking::transport_hierarchy).
  boost::asio::awaitable<void> connect(const TransportOptions& options);
  // The single-kind form: a QUIC stream to `url` (https://), logged and installed alike.
  boost::asio::awaitable<void> connect_webtransport(std::string url, const TransportOptions& options);
  // The single-kind form for a WebRTC data channel through the signalling endpoint at `url`.
  boost::asio::awaitable<void> connect_webrtc(std::string url, const TransportOptions& options);

  std::array<TransportKind, 4> preference_order;
  TransportEndpoints endpoints;
  // Empty at construction; nothing in the node fills it.
  std::shared_ptr<ActiveTransport> active_transport;
};

}  // namespace networking
