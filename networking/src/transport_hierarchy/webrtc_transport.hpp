// The transport of WebRTC data channels: one binary data-channel message per
// TransportMessage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "networking/transport_hierarchy.hpp"

struct _GstWebRTCDataChannel;

namespace networking {

class WebRTCReceiveGate;

// Received messages waiting for receive(); while the queue is full, the channel's message
// handler holds back the next one.
inline constexpr std::size_t kWebRTCReceiveQueue = 100;
// With a receive gate, the channel's stream is held from the moment the queue is full until
// receive() has brought it down to this many.
inline constexpr std::size_t kWebRTCReceiveResume = kWebRTCReceiveQueue / 2;
// send() waits while the channel holds more than this many bytes that SCTP has not taken yet,
// so that a fast sender cannot queue without bound inside the stack.
inline constexpr std::uint64_t kWebRTCSendBufferLimit = 4 * 1024 * 1024;

// A Transport over a GStreamer data channel. One operation at a time.
//
// Messages are queued from construction on, whether or not anybody receives; text and binary
// messages alike, each copied once on the stack's thread that delivers it. While the queue is
// full that thread waits for room, so nothing is dropped while the transport exists. When the
// channel reports its close, the handlers let go of the queue once none of them waits, and
// receive() returns what was queued, then nothing.
//
// With the receive gate of the channel's webrtcbin, a full queue also holds the channel's
// stream at the gate, so that the peer waits rather than the stack queuing what it sends.
//
// Dropping the transport disconnects its handlers and releases one waiting for room, which
// logs that its message was dropped; the peer connection handed in goes last.
class WebRTCTransport final : public Transport {
 public:
  // Takes over one counted reference to `channel`. `peer_connection`, when given, is what
  // keeps the channel's peer connection alive; the transport holds it to the end. `gate` is
  // the receive gate of the channel's webrtcbin, or none.
  explicit WebRTCTransport(_GstWebRTCDataChannel* channel,
                           std::shared_ptr<void> peer_connection = {},
                           std::shared_ptr<WebRTCReceiveGate> gate = {});
  ~WebRTCTransport() override;
  WebRTCTransport(const WebRTCTransport&) = delete;
  WebRTCTransport& operator=(const WebRTCTransport&) = delete;

  // One binary message, handed to the channel once it holds at most kWebRTCSendBufferLimit
  // bytes. The channel's refusal (not open, larger than the peer's max-message-size) is the
  // error.
  boost::asio::awaitable<void> send(const TransportMessage& message) override;
  // The next queued message, decoded; a message that does not decode is an error and the next
  // one is still read. Nothing once the channel has closed and the queue is empty.
  boost::asio::awaitable<std::optional<TransportMessage>> receive() override;
  // Closes the channel and returns once the stack has taken the close (the channel is no
  // longer open). GStreamer's close reports no error of its own.
  boost::asio::awaitable<void> close() override;

  _GstWebRTCDataChannel* channel() const noexcept { return channel_; }

  struct Handlers;  // the state the channel's signal handlers share with the transport
  struct Receiver;  // the queue's receiving end under its mutex

 private:
  boost::asio::awaitable<void> wait_for_room();

  _GstWebRTCDataChannel* channel_;
  std::shared_ptr<Handlers> handlers_;
  std::shared_ptr<Receiver> receiver_;
  std::shared_ptr<void> peer_connection_;
};

}  // namespace networking
