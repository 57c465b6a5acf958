#include "networking/transport_hierarchy/webrtc_stack.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gst/sdp/sdp.h>

#include "networking/transport_hierarchy/gstreamer_webrtc.hpp"
#include "networking/transport_hierarchy/webrtc_receive_gate.hpp"
#include "platform/text.hpp"

namespace networking {

namespace asio = boost::asio;

// ---- SessionDescription ----

void SessionDescription::Free::operator()(GstWebRTCSessionDescription* description) const noexcept {
  gst_webrtc_session_description_free(description);
}

std::variant<SessionDescription, std::string> SessionDescription::parse(Type type,
                                                                        std::string_view sdp) {
  // GStreamer's parser takes no empty text (it complains on standard error as well).
  if (sdp.empty()) return std::string("the SDP text is empty");
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  GstSDPResult result = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                                     static_cast<guint>(sdp.size()), message);
  if (result != GST_SDP_OK) {
    gst_sdp_message_free(message);
    return fmt::format("the SDP parser refused the text (code {})", static_cast<int>(result));
  }
  return SessionDescription(gst_webrtc_session_description_new(
      type == Type::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message));
}

std::string SessionDescription::text() const {
  gchar* text = gst_sdp_message_as_text(description_->sdp);
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

// ---- ICE servers ----

namespace {

// RFC 3986 unreserved characters stay; every other byte is written as %XX.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The host and port of "scheme:host:port[?query]" (RFC 7064/7065), with the query apart.
struct IceUrl {
  std::string scheme;
  std::string host_port;
  std::string query;  // with its "?", or empty
};

std::optional<IceUrl> split_ice_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  IceUrl parsed;
  parsed.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (const auto query = rest.find('?'); query != std::string_view::npos) {
    parsed.query = std::string(rest.substr(query));
    rest = rest.substr(0, query);
  }
  // "stun://host" is not the URL form; so is anything with user information or a path.
  if (rest.empty() || rest.starts_with("/") ||
      rest.find_first_of("@/ ") != std::string_view::npos) {
    return std::nullopt;
  }
  parsed.host_port = std::string(rest);
  return parsed;
}

}  // namespace

std::variant<WebRTCBinSettings, std::string> WebRTCBinSettings::from_ice_servers(
    const std::vector<IceServer>& servers) {
  WebRTCBinSettings settings;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto parsed = split_ice_url(url);
      if (!parsed) return fmt::format("ICE server URL {} is not scheme:host[:port]", platform::debug_quote(url));
      if (parsed->scheme == "stun") {
        if (settings.stun_server) return std::string("only one STUN server can be used");
        settings.stun_server = fmt::format("stun://{}", parsed->host_port);
      } else if (parsed->scheme == "turn" || parsed->scheme == "turns") {
        if (server.username.empty() || server.credential.empty()) {
          return fmt::format("TURN server {} has no credential", platform::debug_quote(url));
        }
        settings.turn_servers.push_back(fmt::format("{}://{}:{}@{}{}", parsed->scheme,
                                                    percent_encode(server.username),
                                                    percent_encode(server.credential),
                                                    parsed->host_port, parsed->query));
      } else {
        return fmt::format("ICE server URL {} is neither stun, turn nor turns", platform::debug_quote(url));
      }
    }
  }
  return settings;
}

// ---- the GLib thread ----

struct WebRTCStack::Loop {
  GMainContext* context = g_main_context_new();
  GMainLoop* main_loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  Loop() {
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(main_loop);
      g_main_context_pop_thread_default(context);
    });
  }

  ~Loop() {
    g_main_context_invoke(
        context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        main_loop);
    thread.join();
    g_main_loop_unref(main_loop);
    g_main_context_unref(context);
  }
};

WebRTCStack::WebRTCStack() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { gst_init(nullptr, nullptr); });
  loop_ = std::make_unique<Loop>();
}

WebRTCStack::~WebRTCStack() = default;

WebRTCStack& WebRTCStack::shared() {
  static WebRTCStack* const stack = new WebRTCStack();
  return *stack;
}

void WebRTCStack::invoke(std::function<void()> fn) {
  g_main_context_invoke_full(
      loop_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void WebRTCStack::call(std::function<void()> fn) {
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  invoke([&] {
    fn();
    std::lock_guard guard(mutex);
    done = true;
    ran.notify_one();
  });
  std::unique_lock guard(mutex);
  ran.wait(guard, [&] { return done; });
}

std::variant<WebRTCBin, std::string> WebRTCStack::make_webrtcbin(
    const WebRTCBinSettings& settings) {
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (webrtc == nullptr) return std::string("the webrtcbin element is not available");
  GstElement* pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
  gst_bin_add(GST_BIN(pipeline), webrtc);
  install_receive_gate(webrtc);
  if (settings.stun_server) {
    g_object_set(webrtc, "stun-server", settings.stun_server->c_str(), nullptr);
  }
  for (const auto& turn : settings.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
    if (!added) {
      gst_object_unref(pipeline);
      return std::string("webrtcbin refused a TURN server");
    }
  }
  if (settings.max_bundle) {
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  }
  return WebRTCBin{pipeline, webrtc};
}

bool WebRTCStack::start(const WebRTCBin& bin) {
  return gst_element_set_state(bin.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

namespace {

// A data channel's send that waits in sctpenc for room in SCTP's buffer holds its pad's
// stream lock, and GStreamer 1.22 deactivates that pad before sctpenc wakes its senders: the
// state change would wait for ever. A flush from sctpenc's side lets every such send go first.
void release_waiting_sends(GstElement* webrtc) {
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr &&
        std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "sctpenc") {
      if (GstPad* src = gst_element_get_static_pad(element, "src")) {
        gst_pad_send_event(src, gst_event_new_flush_start());
        gst_object_unref(src);
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

}  // namespace

void WebRTCStack::stop(WebRTCBin bin) {
  release_waiting_sends(bin.webrtc);
  gst_element_set_state(bin.pipeline, GST_STATE_NULL);
  gst_object_unref(bin.pipeline);
}

// ---- waiting for a property ----

namespace {

// One wait_for: completed once, by the property's handler, the time limit or the first check.
struct PropertyWait {
  GObject* object;
  std::function<bool(GObject*)> done;

  std::mutex mutex;
  std::function<void(bool)> resume;  // empty once completed
  gulong handler = 0;
  GSource* limit = nullptr;

  void complete(bool held) {
    std::function<void(bool)> fn;
    gulong connected;
    GSource* timer;
    {
      std::lock_guard guard(mutex);
      if (!resume) return;
      fn = std::exchange(resume, nullptr);
      connected = std::exchange(handler, 0);
      timer = std::exchange(limit, nullptr);
    }
    if (connected != 0) g_signal_handler_disconnect(object, connected);
    if (timer != nullptr) {
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    fn(held);
  }

  void check() {
    if (done(object)) complete(true);
  }
};

using SharedWait = std::shared_ptr<PropertyWait>;

void on_property_changed(GObject*, GParamSpec*, gpointer data) {
  (*static_cast<SharedWait*>(data))->check();
}

}  // namespace

asio::awaitable<bool> WebRTCStack::wait_for(GObject* object, const char* property,
                                            std::function<bool(GObject*)> done,
                                            std::chrono::milliseconds limit) {
  auto wait = std::make_shared<PropertyWait>();
  wait->object = object;
  wait->done = std::move(done);
  // The lambda captures references only: g++ 12 may destroy a temporary of a co_await
  // expression twice, which a captured shared_ptr would not survive. Its body copies what it
  // needs first: once the handler is connected, the wait may complete and the coroutine run on
  // (and end) on another thread.
  const bool held = co_await resume_with<bool>([&](std::function<void(bool)> resume) {
    const SharedWait shared = wait;
    GObject* const watched = object;
    const std::string signal = fmt::format("notify::{}", property);
    const auto timeout = limit;
    GMainContext* const context = loop_->context;
    shared->resume = std::move(resume);
    // The handler first, then the check: a change between the two is seen by one of them.
    const gulong handler = g_signal_connect_data(
        watched, signal.c_str(), G_CALLBACK(&on_property_changed), new SharedWait(shared),
        [](gpointer data, GClosure*) { delete static_cast<SharedWait*>(data); }, GConnectFlags{});
    bool recorded;
    {
      std::lock_guard guard(shared->mutex);
      recorded = static_cast<bool>(shared->resume);
      if (recorded) shared->handler = handler;
    }
    // Completed by a change before the handler was recorded: it is ours to disconnect.
    if (!recorded) g_signal_handler_disconnect(watched, handler);
    shared->check();
    if (timeout.count() <= 0) return;
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          (*static_cast<SharedWait*>(data))->complete(false);
          return G_SOURCE_REMOVE;
        },
        new SharedWait(shared), [](gpointer data) { delete static_cast<SharedWait*>(data); });
    {
      std::lock_guard guard(shared->mutex);
      if (shared->resume) {
        shared->limit = timer;
        g_source_attach(timer, context);
        return;
      }
    }
    g_source_unref(timer);
  });
  co_return held;
}

// ---- promises ----

namespace {

// What webrtcbin replied to one promise: an error message, or the description it made.
struct Reply {
  std::optional<std::string> error;
  SessionDescription description;
};

// Carries the resumption through a GstPromise. Freed with the promise; a promise freed
// without a reply still resumes its coroutine, so no caller can hang on a dropped request.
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
    return reply;
  }
  for (const char* field : {"answer", "offer"}) {
    if (gst_structure_has_field_typed(structure, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION)) {
      GstWebRTCSessionDescription* description = nullptr;
      gst_structure_get(structure, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                        nullptr);
      reply.description = SessionDescription(description);
    }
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
// description, the create ones with none (no options).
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

asio::awaitable<std::variant<SessionDescription, std::string>> create(GstElement* webrtc,
                                                                      const char* signal,
                                                                      std::string_view what) {
  Reply reply = co_await emit_with_promise(webrtc, signal, nullptr);
  if (reply.error) co_return std::move(*reply.error);
  if (!reply.description) co_return fmt::format("webrtcbin replied without an {}", what);
  co_return std::move(reply.description);
}

}  // namespace

namespace webrtcbin {

asio::awaitable<std::variant<SessionDescription, std::string>> create_offer(GstElement* webrtc) {
  return create(webrtc, "create-offer", "offer");
}

asio::awaitable<std::variant<SessionDescription, std::string>> create_answer(GstElement* webrtc) {
  return create(webrtc, "create-answer", "answer");
}

asio::awaitable<std::optional<std::string>> set_local_description(
    GstElement* webrtc, const SessionDescription& description) {
  Reply reply = co_await emit_with_promise(webrtc, "set-local-description", description.get());
  co_return std::move(reply.error);
}

asio::awaitable<std::optional<std::string>> set_remote_description(
    GstElement* webrtc, const SessionDescription& description) {
  Reply reply = co_await emit_with_promise(webrtc, "set-remote-description", description.get());
  co_return std::move(reply.error);
}

}  // namespace webrtcbin

}  // namespace networking
