// The per-client transport record: the endpoints a client can be reached on and the slot for
// the transport in use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async_rwlock.hpp"
#include "platform/rfc3339.hpp"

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

// The unit every transport carries.
struct TransportMessage {
  std::uint64_t id = 0;
  std::string payload;
  platform::UtcTime timestamp;
};

// A message channel to a peer. One operation at a time per object (callers hold the write
// side of the slot's lock).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<void> send(const TransportMessage& message) = 0;
  // Nothing once the peer has ended the channel in the orderly way.
  virtual boost::asio::awaitable<std::optional<TransportMessage>> receive() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
};

using ActiveTransport = platform::AsyncRwLock<std::unique_ptr<Transport>>;

struct TransportHierarchy {
  explicit TransportHierarchy(TransportEndpoints endpoints);

  std::array<TransportKind, 4> preference_order;
  TransportEndpoints endpoints;
  // Empty at construction; nothing in the node fills it.
  std::shared_ptr<ActiveTransport> active_transport;
};

}  // namespace networking
