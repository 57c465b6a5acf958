// GStreamer's webrtcbin for coroutines, shared by the node's signalling answerer and the
// WebRTC transport's offerer.
//
// A WebRTCStack is one GLib main context with a thread of its own: peer connections are built
// and torn down there (stopping a webrtcbin joins its threads, which must not happen on a
// runtime worker), and the time limits of the waits below run there. webrtcbin itself runs on
// threads of its own and reports from them; every awaitable here resumes the awaiting
// coroutine on that coroutine's own executor, whichever thread the report came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "networking/transport_hierarchy/ice_server.hpp"

struct _GObject;
struct _GstElement;
struct _GstWebRTCSessionDescription;

namespace networking {

// Suspends the calling coroutine until the callback handed to `start` is called, from any
// thread, and resumes it on its own executor with the value passed. The callback must be
// called exactly once. While it waits, the coroutine's execution context counts as busy.
template <typename T, typename Start>
boost::asio::awaitable<T> resume_with(Start start) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start(std::function<void(T)>([shared, executor](T value) {
          asio::post(executor, [shared, value = std::move(value)]() mutable {
            std::move(*shared)(std::move(value));
          });
        }));
      },
      asio::use_awaitable);
}

// An offer or an answer as webrtcbin holds it. Move-only; empty after a move.
class SessionDescription {
 public:
  enum class Type { offer, answer };

  SessionDescription() = default;
  // Takes ownership.
  explicit SessionDescription(_GstWebRTCSessionDescription* description) noexcept
      : description_(description) {}

  // What GStreamer's SDP parser makes of `sdp`, or the parser's complaint. The parser takes
  // nearly any text; callers that face outside input check the grammar first.
  static std::variant<SessionDescription, std::string> parse(Type type, std::string_view sdp);
  static std::variant<SessionDescription, std::string> offer(std::string_view sdp) {
    return parse(Type::offer, sdp);
  }

  // The SDP text as GStreamer writes it.
  std::string text() const;

  _GstWebRTCSessionDescription* get() const noexcept { return description_.get(); }
  explicit operator bool() const noexcept { return description_ != nullptr; }

 private:
  struct Free {
    void operator()(_GstWebRTCSessionDescription* description) const noexcept;
  };
  std::unique_ptr<_GstWebRTCSessionDescription, Free> description_;
};

// What a new webrtcbin is set up with.
struct WebRTCBinSettings {
  // webrtcbin takes one STUN server ("stun://host:port").
  std::optional<std::string> stun_server;
  // "turn://user:password@host:port?transport=udp" or "turns://...", user and password
  // percent-encoded.
  std::vector<std::string> turn_servers;
  // Every media line on one transport (BUNDLE with one set of ICE credentials).
  bool max_bundle = false;

  // The settings for `servers`, or why one of them cannot be used (a scheme other than stun,
  // turn or turns; a URL without a host; a second STUN server, which webrtcbin cannot take; a
  // TURN URL without credentials).
  static std::variant<WebRTCBinSettings, std::string> from_ice_servers(
      const std::vector<IceServer>& servers);
};

// A webrtcbin in a pipeline of its own. The pipeline holds the only reference to the webrtcbin;
// `webrtc` stays valid as long as the pipeline does.
struct WebRTCBin {
  _GstElement* pipeline = nullptr;
  _GstElement* webrtc = nullptr;
};

// One GLib main context and the thread that runs it. Safe to use from any thread.
class WebRTCStack {
 public:
  // Initialises GStreamer on first use in the process and starts the thread.
  WebRTCStack();
  // Quits the thread and joins it; work handed to it and not yet run is dropped. Never from
  // the stack's own thread.
  ~WebRTCStack();
  WebRTCStack(const WebRTCStack&) = delete;
  WebRTCStack& operator=(const WebRTCStack&) = delete;

  // The stack of the library's own peer connections: made on first use and never destroyed,
  // so a transport dropped late in the process still has its thread.
  static WebRTCStack& shared();

  // Runs `fn` on the stack's thread (at once when called there).
  void invoke(std::function<void()> fn);
  // Runs `fn` on the stack's thread and returns once it has run.
  void call(std::function<void()> fn);

  // On the stack's thread: a new webrtcbin with `settings` in a new pipeline, not yet started,
  // or why there is none. It has a receive gate (receive_gate_of) for the transports of its
  // channels.
  std::variant<WebRTCBin, std::string> make_webrtcbin(const WebRTCBinSettings& settings);
  // On the stack's thread: starts the pipeline; false when it refuses.
  static bool start(const WebRTCBin& bin);
  // On the stack's thread: stops the pipeline and drops it.
  static void stop(WebRTCBin bin);

  // Waits until `done(object)` holds: checked at once and after every change of `property`,
  // whichever thread reports it. Gives false when `limit` passed first; a zero limit waits
  // for ever. `object` must outlive the wait.
  boost::asio::awaitable<bool> wait_for(_GObject* object, const char* property,
                                        std::function<bool(_GObject*)> done,
                                        std::chrono::milliseconds limit);

  struct Loop;  // the context and its thread

 private:
  std::unique_ptr<Loop> loop_;
};

// webrtcbin's promise-taking operations. Each resumes on the awaiting coroutine's executor and
// yields nothing (or the description) on success, webrtcbin's error message otherwise.
namespace webrtcbin {

boost::asio::awaitable<std::variant<SessionDescription, std::string>> create_offer(
    _GstElement* webrtc);
boost::asio::awaitable<std::variant<SessionDescription, std::string>> create_answer(
    _GstElement* webrtc);
// webrtcbin stores its own copy of `description`.
boost::asio::awaitable<std::optional<std::string>> set_local_description(
    _GstElement* webrtc, const SessionDescription& description);
boost::asio::awaitable<std::optional<std::string>> set_remote_description(
    _GstElement* webrtc, const SessionDescription& description);

}  // namespace webrtcbin

}  // namespace networking
