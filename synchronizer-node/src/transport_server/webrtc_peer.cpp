#include "synchronizer_node/transport_server/webrtc_peer.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "platform/log.hpp"

namespace synchronizer_node::transport_server {

inline constexpr std::string_view kLogTarget = "synchronizer_node::transport_server";

namespace asio = boost::asio;

namespace {

// Suspends the calling coroutine until the callback handed to `start` is called, from any
// thread, and resumes it on its own executor with the value passed. The callback must be
// called exactly once.
template <typename T, typename Start>
asio::awaitable<T> resume_with(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        // The tracked executor keeps the awaiting coroutine's context running meanwhile.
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

// What webrtcbin replied to one promise: an error message, or for create-answer the answer.
struct Reply {
  std::optional<std::string> error;
  SessionDescription answer;
};

// Carries the resumption through a GstPromise. Freed with the promise; a promise freed
// without a reply still resumes its coroutine, so no handler can hang on a dropped request.
struct PromiseWaiter {
  std::function<void(Reply)> resume;
  bool done = false;

  void complete(Reply reply) {
    done = true;
    resume(std::move(reply));
  }
};

Reply read_reply(GstPromise* promise) {
  Reply reply;
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    reply.error = "webrtcbin gave no reply";
    return reply;
  }
  const GstStructure* structure = gst_promise_get_reply(promise);
  if (structure == nullptr) return reply;  // the set-description calls reply nothing on success
  if (gst_structure_has_field(structure, "error")) {
    GError* error = nullptr;
    gst_structure_get(structure, "error", G_TYPE_ERROR, &error, nullptr);
    reply.error = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
  } else if (gst_structure_has_field_typed(structure, "answer",
                                           GST_TYPE_WEBRTC_SESSION_DESCRIPTION)) {
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(structure, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    reply.answer = SessionDescription(answer);
  }
  return reply;
}

void on_promise_changed(GstPromise* promise, gpointer data) {
  static_cast<PromiseWaiter*>(data)->complete(read_reply(promise));
}

void on_promise_freed(gpointer data) {
  auto* waiter = static_cast<PromiseWaiter*>(data);
  if (!waiter->done) waiter->complete(Reply{"webrtcbin dropped the request", {}});
  delete waiter;
}

// Emits one of webrtcbin's promise-taking action signals: the set-description ones with a
// description, create-answer with none (no options).
asio::awaitable<Reply> emit_with_promise(GstElement* webrtc, const char* signal,
                                         GstWebRTCSessionDescription* description) {
  return resume_with<Reply>([=](std::function<void(Reply)> resume) {
    auto* waiter = new PromiseWaiter{std::move(resume)};
    GstPromise* promise =
        gst_promise_new_with_change_func(&on_promise_changed, waiter, &on_promise_freed);
    if (description != nullptr) {
      g_signal_emit_by_name(webrtc, signal, description, promise);
    } else {
      g_signal_emit_by_name(webrtc, signal, static_cast<GstStructure*>(nullptr), promise);
    }
    gst_promise_unref(promise);
  });
}

void on_data_channel(GstElement*, GObject* channel, gpointer) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  LOG_INFO("Synchronizer WebRTC data channel established: {}", label != nullptr ? label : "");
  g_free(label);
}

// webrtcbin takes its STUN server as "stun://host:port".
std::string gstreamer_stun_uri(std::string_view url) {
  constexpr std::string_view scheme = "stun:";
  return fmt::format("stun://{}", url.substr(scheme.size()));
}

}  // namespace

// ---- SessionDescription ----

void SessionDescription::Free::operator()(GstWebRTCSessionDescription* description) const noexcept {
  gst_webrtc_session_description_free(description);
}

std::variant<SessionDescription, std::string> SessionDescription::offer(std::string_view sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  GstSDPResult result = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                                     static_cast<guint>(sdp.size()), message);
  if (result != GST_SDP_OK) {
    gst_sdp_message_free(message);
    return fmt::format("the SDP parser refused the text (code {})", static_cast<int>(result));
  }
  return SessionDescription(
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message));
}

std::string SessionDescription::text() const {
  gchar* text = gst_sdp_message_as_text(description_->sdp);
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

// ---- the GLib thread and the registry ----

struct WebRtcPeers::Loop {
  struct Entry {
    GstElement* pipeline;
    GSource* expiry;
  };

  // Names one registered connection from webrtcbin's and GLib's callbacks.
  struct Key {
    Loop* loop;
    std::uint64_t id;
  };

  Limits limits;
  GMainContext* context = g_main_context_new();
  GMainLoop* main_loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  std::atomic<std::size_t> live{0};

  // Touched on the GLib thread only.
  std::unordered_map<std::uint64_t, Entry> peers;
  std::uint64_t next_id = 1;

  explicit Loop(Limits limits_) : limits(limits_) {
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(main_loop);
      g_main_context_pop_thread_default(context);
    });
  }

  ~Loop() {
    invoke([this] {
      while (!peers.empty()) release(peers.begin()->first);
      g_main_loop_quit(main_loop);
    });
    thread.join();
    g_main_loop_unref(main_loop);
    g_main_context_unref(context);
  }

  // Runs `fn` on the GLib thread (at once when called there).
  void invoke(std::function<void()> fn) {
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // On the GLib thread: a started webrtcbin, registered, or why not.
  std::variant<std::pair<std::uint64_t, GstElement*>, std::string> create() {
    if (peers.size() >= limits.max_live) return std::string("too many live peer connections");
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (webrtc == nullptr) return std::string("the webrtcbin element is not available");
    GstElement* pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
    gst_bin_add(GST_BIN(pipeline), webrtc);
    g_object_set(webrtc, "stun-server", gstreamer_stun_uri(kStunServerUrl).c_str(), nullptr);

    const std::uint64_t id = next_id++;
    g_signal_connect_data(webrtc, "notify::connection-state",
                          G_CALLBACK(&Loop::on_connection_state), new Key{this, id},
                          [](gpointer key, GClosure*) { delete static_cast<Key*>(key); },
                          GConnectFlags{});
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
      return std::string("webrtcbin could not be started");
    }

    GSource* expiry = g_timeout_source_new(static_cast<guint>(limits.lifetime.count()));
    g_source_set_callback(
        expiry,
        [](gpointer key) -> gboolean {
          auto* k = static_cast<Key*>(key);
          k->loop->release(k->id);
          return G_SOURCE_REMOVE;
        },
        new Key{this, id}, [](gpointer key) { delete static_cast<Key*>(key); });
    g_source_attach(expiry, context);

    peers.emplace(id, Entry{pipeline, expiry});
    live.store(peers.size());
    return std::pair{id, GST_ELEMENT(gst_object_ref(webrtc))};
  }

  // On the GLib thread: stops and drops one connection; nothing when it is already gone.
  void release(std::uint64_t id) {
    auto found = peers.find(id);
    if (found == peers.end()) return;
    Entry entry = found->second;
    // Out of the registry first: stopping webrtcbin reports "closed", which comes back here.
    peers.erase(found);
    live.store(peers.size());
    g_source_destroy(entry.expiry);
    g_source_unref(entry.expiry);
    gst_element_set_state(entry.pipeline, GST_STATE_NULL);
    gst_object_unref(entry.pipeline);
  }

  // On one of webrtcbin's threads. The peer connection state is watched rather than the ICE
  // connection state because webrtcbin leaves the latter at "new" for a connection that
  // carries only data channels; a failed ICE shows up here as "failed".
  static void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
        state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
      Key key = *static_cast<Key*>(data);
      key.loop->invoke([key] { key.loop->release(key.id); });
    }
  }
};

WebRtcPeers::WebRtcPeers(Limits limits) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { gst_init(nullptr, nullptr); });
  loop_ = std::make_unique<Loop>(limits);
}

WebRtcPeers::~WebRtcPeers() = default;

asio::awaitable<std::variant<PeerConnection, std::string>> WebRtcPeers::create_peer_connection() {
  using Created = std::variant<std::pair<std::uint64_t, GstElement*>, std::string>;
  Created created = co_await resume_with<Created>([this](std::function<void(Created)> resume) {
    loop_->invoke([this, resume = std::move(resume)] { resume(loop_->create()); });
  });
  if (auto* why = std::get_if<std::string>(&created)) co_return std::move(*why);
  auto [id, webrtc] = std::get<0>(created);
  co_return PeerConnection(this, id, webrtc);
}

std::size_t WebRtcPeers::live_count() const noexcept { return loop_->live.load(); }

// ---- PeerConnection ----

PeerConnection::PeerConnection(PeerConnection&& other) noexcept
    : peers_(other.peers_),
      id_(other.id_),
      webrtc_(std::exchange(other.webrtc_, nullptr)),
      kept_(other.kept_) {}

PeerConnection::~PeerConnection() {
  if (webrtc_ == nullptr) return;
  if (!kept_) {
    WebRtcPeers::Loop* loop = peers_->loop_.get();
    loop->invoke([loop, id = id_] { loop->release(id); });
  }
  gst_object_unref(webrtc_);
}

asio::awaitable<std::optional<std::string>> PeerConnection::set_remote_description(
    const SessionDescription& offer) {
  Reply reply = co_await emit_with_promise(webrtc_, "set-remote-description", offer.get());
  co_return std::move(reply.error);
}

void PeerConnection::watch_data_channels() {
  g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&on_data_channel), nullptr);
}

asio::awaitable<std::variant<SessionDescription, std::string>> PeerConnection::create_answer() {
  Reply reply = co_await emit_with_promise(webrtc_, "create-answer", nullptr);
  if (reply.error) co_return std::move(*reply.error);
  if (!reply.answer) co_return std::string("webrtcbin replied without an answer");
  co_return std::move(reply.answer);
}

asio::awaitable<std::optional<std::string>> PeerConnection::set_local_description(
    const SessionDescription& answer) {
  Reply reply = co_await emit_with_promise(webrtc_, "set-local-description", answer.get());
  co_return std::move(reply.error);
}

}  // namespace synchronizer_node::transport_server
