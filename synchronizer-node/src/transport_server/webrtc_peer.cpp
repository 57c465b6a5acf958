#include "synchronizer_node/transport_server/webrtc_peer.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "networking/transport_hierarchy/gstreamer_webrtc.hpp"
#include "platform/log.hpp"

namespace synchronizer_node::transport_server {

inline constexpr std::string_view kLogTarget = "synchronizer_node::transport_server";

namespace asio = boost::asio;
using networking::resume_with;
using networking::WebRTCBin;
using networking::WebRTCStack;

namespace {

void on_data_channel(GstElement*, GObject* channel, gpointer) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  LOG_INFO("Synchronizer WebRTC data channel established: {}", label != nullptr ? label : "");
  g_free(label);
}

// Every peer connection's webrtcbin: the one STUN server.
const networking::WebRTCBinSettings& webrtcbin_settings() {
  static const networking::WebRTCBinSettings settings = [] {
    const networking::IceServer stun{.urls = {std::string(kStunServerUrl)}, .username = {},
                                     .credential = {}};
    auto made = networking::WebRTCBinSettings::from_ice_servers({stun});
    return std::get<networking::WebRTCBinSettings>(std::move(made));
  }();
  return settings;
}

}  // namespace

// ---- the registry, on the stack's thread ----

struct WebRtcPeers::Loop {
  struct Entry {
    WebRTCBin bin;
    GSource* expiry;
  };

  // Names one registered connection from webrtcbin's and GLib's callbacks.
  struct Key {
    Loop* loop;
    std::uint64_t id;
  };

  Limits limits;
  std::unique_ptr<WebRTCStack> stack = std::make_unique<WebRTCStack>();
  std::atomic<std::size_t> live{0};

  // Touched on the stack's thread only.
  std::unordered_map<std::uint64_t, Entry> peers;
  std::uint64_t next_id = 1;

  explicit Loop(Limits limits_) : limits(limits_) {}

  ~Loop() {
    stack->call([this] {
      while (!peers.empty()) release(peers.begin()->first);
    });
    // Work still queued (releases of connections already gone) is dropped with the stack,
    // before the registry it would look into.
    stack.reset();
  }

  void invoke(std::function<void()> fn) { stack->invoke(std::move(fn)); }

  // On the stack's thread: a started webrtcbin, registered, or why not.
  std::variant<std::pair<std::uint64_t, GstElement*>, std::string> create() {
    if (peers.size() >= limits.max_live) return std::string("too many live peer connections");
    auto made = stack->make_webrtcbin(webrtcbin_settings());
    if (auto* why = std::get_if<std::string>(&made)) return std::move(*why);
    const WebRTCBin bin = std::get<WebRTCBin>(made);

    const std::uint64_t id = next_id++;
    g_signal_connect_data(bin.webrtc, "notify::connection-state",
                          G_CALLBACK(&Loop::on_connection_state), new Key{this, id},
                          [](gpointer key, GClosure*) { delete static_cast<Key*>(key); },
                          GConnectFlags{});
    if (!WebRTCStack::start(bin)) {
      WebRTCStack::stop(bin);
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
    g_source_attach(expiry, g_main_context_get_thread_default());

    peers.emplace(id, Entry{bin, expiry});
    live.store(peers.size());
    return std::pair{id, GST_ELEMENT(gst_object_ref(bin.webrtc))};
  }

  // On the stack's thread: stops and drops one connection; nothing when it is already gone.
  void release(std::uint64_t id) {
    auto found = peers.find(id);
    if (found == peers.end()) return;
    Entry entry = found->second;
    // Out of the registry first: stopping webrtcbin reports "closed", which comes back here.
    peers.erase(found);
    live.store(peers.size());
    g_source_destroy(entry.expiry);
    g_source_unref(entry.expiry);
    WebRTCStack::stop(entry.bin);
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

WebRtcPeers::WebRtcPeers(Limits limits) : loop_(std::make_unique<Loop>(limits)) {}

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
  return networking::webrtcbin::set_remote_description(webrtc_, offer);
}

void PeerConnection::watch_data_channels() {
  g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&on_data_channel), nullptr);
}

asio::awaitable<std::variant<SessionDescription, std::string>> PeerConnection::create_answer() {
  return networking::webrtcbin::create_answer(webrtc_);
}

asio::awaitable<std::optional<std::string>> PeerConnection::set_local_description(
    const SessionDescription& answer) {
  return networking::webrtcbin::set_local_description(webrtc_, answer);
}

}  // namespace synchronizer_node::transport_server
