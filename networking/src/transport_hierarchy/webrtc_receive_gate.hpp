// Back-pressure for the data channels of one webrtcbin.
//
// GStreamer 1.22 gives SCTP no way to close its receive window: usrsctp frees the window of a
// message as it hands the message to sctpdec, and from there every step to the data channel's
// signal queues without a bound (sctpdec's per-stream queue, webrtcbin's task queue). A
// receiver that falls behind would hold whatever the peer sends. The gate sits before sctpdec,
// where the packets are plain SCTP: while a stream is held (its transport's receive queue is
// full), packets carrying user data for that stream are dropped before SCTP sees them, so the
// peer gets no acknowledgement and retransmits them later, as for a packet lost on the way.
// The peer's congestion control then waits, its send buffer fills and its sender waits: the
// memory it can make us hold is the queue and what was on the way when the gate closed.
// Packets without such data (acknowledgements of what we send, heartbeats, stream resets, other
// streams) always go through, so our own sending and closing go on while a stream is held.
//
// A peer whose association gives up after repeated retransmission time-outs (usrsctp's,
// after ten) would end a long stall with an abort; the gate lets one held packet through per
// kWebRTCProbeInterval, so that its retransmissions see progress, up to kWebRTCProbeBudget
// bytes in a stall.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

struct _GstElement;

namespace networking {

// While a stream is held, at most one packet with its data goes through per interval...
inline constexpr std::chrono::milliseconds kWebRTCProbeInterval{1000};
// ...and at most this many bytes of such packets until every stream is released again.
inline constexpr std::size_t kWebRTCProbeBudget = 1024 * 1024;

// Shared by the probe on sctpdec's input (GStreamer's thread that feeds SCTP) and the
// transports of the webrtcbin's channels (any thread). Thread-safe.
class WebRTCReceiveGate {
 public:
  using Clock = std::chrono::steady_clock;

  // One more hold on `stream` (a transport's queue is full), and one fewer.
  void hold(std::uint16_t stream);
  void release(std::uint16_t stream);

  // Whether the SCTP packet `packet`, arriving at `now`, goes on to SCTP.
  bool admit(std::span<const std::uint8_t> packet, Clock::time_point now);
  // Cheap check for the probe: nothing is held, every packet goes through.
  bool open() const noexcept { return holds_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<std::size_t> holds_{0};
  std::mutex mutex_;
  std::vector<std::uint16_t> held_;  // one entry per hold; under mutex_
  // When the last held packet went through (or the first was dropped), and the bytes let
  // through since the gate was last open; both under mutex_, reset when nothing is held.
  std::optional<Clock::time_point> last_probe_;
  std::size_t probed_ = 0;
};

// On the stack's thread, before `webrtc` starts: gives it a gate, which goes before its SCTP
// decoder once webrtcbin makes one, and lives as long as the webrtcbin.
void install_receive_gate(_GstElement* webrtc);
// The gate of `webrtc`, or none when it was made without one.
std::shared_ptr<WebRTCReceiveGate> receive_gate_of(_GstElement* webrtc);

}  // namespace networking
