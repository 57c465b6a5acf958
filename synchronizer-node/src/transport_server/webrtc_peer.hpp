// The WebRTC stack behind the signalling endpoint: one GStreamer webrtcbin per offer.
//
// The registry's WebRTC stack runs a GLib main loop on a thread of its own, which builds and
// tears down every peer connection and owns the registry of live ones. The handler's coroutine
// drives a peer connection through the stack's awaitables: each call emits a webrtcbin action
// signal with a promise, and the promise's reply (delivered on one of webrtcbin's threads)
// resumes the coroutine on its own executor.
//
// After answering, a peer connection stays alive so that ICE, DTLS and SCTP can complete and
// the client's data channel can open; the registry releases it when the connection fails
// (ICE or DTLS) or closes, or when its lifetime ends, whichever comes first. The registry
// bounds how many live at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "networking/transport_hierarchy/webrtc_stack.hpp"

namespace synchronizer_node::transport_server {

// The one ICE server of every peer connection. No answer waits for it: gathering starts after
// the answer exists, and where the name cannot be resolved the stack just gathers without it.
inline constexpr std::string_view kStunServerUrl = "stun:stun.l.google.com:19302";

// An offer or an answer as webrtcbin holds it.
using networking::SessionDescription;

class WebRtcPeers;

// One live peer connection, held by the handler that answers its offer. Every awaitable
// resumes on the awaiting coroutine's executor and yields nothing on success or webrtcbin's
// error message. The handle is not for concurrent use; its peers registry must outlive it.
//
// Dropping the handle without keep() releases the connection at once (a failed exchange);
// after keep() the registry alone decides when it goes.
class PeerConnection {
 public:
  PeerConnection(PeerConnection&& other) noexcept;
  PeerConnection& operator=(PeerConnection&&) = delete;
  ~PeerConnection();

  boost::asio::awaitable<std::optional<std::string>> set_remote_description(
      const SessionDescription& offer);
  // Logs the label of each data channel that the remote side opens, from whichever thread
  // announces it, for as long as the connection lives.
  void watch_data_channels();
  boost::asio::awaitable<std::variant<SessionDescription, std::string>> create_answer();
  // webrtcbin stores its own copy of `answer`.
  boost::asio::awaitable<std::optional<std::string>> set_local_description(
      const SessionDescription& answer);

  // Leaves the connection to the registry once the handler is done with it.
  void keep() noexcept { kept_ = true; }

 private:
  friend class WebRtcPeers;
  PeerConnection(WebRtcPeers* peers, std::uint64_t id, _GstElement* webrtc) noexcept
      : peers_(peers), id_(id), webrtc_(webrtc) {}

  WebRtcPeers* peers_;
  std::uint64_t id_;
  _GstElement* webrtc_;  // our own reference to the webrtcbin
  bool kept_ = false;
};

// The registry of live peer connections and the WebRTC stack that runs them. Build one per
// signalling server and keep it until no handler uses it; its destructor tears down the
// connections still alive and joins the thread. Safe to use from any thread.
class WebRtcPeers {
 public:
  struct Limits {
    std::size_t max_live = 64;                   // an offer beyond this many is refused
    std::chrono::milliseconds lifetime{60'000};  // from creation to release at the latest
  };

  // Initialises GStreamer on first use in the process and starts the GLib thread.
  explicit WebRtcPeers(Limits limits);
  WebRtcPeers() : WebRtcPeers(Limits{}) {}
  ~WebRtcPeers();
  WebRtcPeers(const WebRtcPeers&) = delete;
  WebRtcPeers& operator=(const WebRtcPeers&) = delete;

  // A new webrtcbin with the ICE server set, started and registered, or why there is none
  // ("too many live peer connections" when the registry is full).
  boost::asio::awaitable<std::variant<PeerConnection, std::string>> create_peer_connection();

  // How many peer connections are registered right now (those being answered included).
  std::size_t live_count() const noexcept;

  struct Loop;  // the stack's thread and the registry it owns

 private:
  friend class PeerConnection;
  std::unique_ptr<Loop> loop_;
};

}  // namespace synchronizer_node::transport_server
