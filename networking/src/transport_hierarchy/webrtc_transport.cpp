#include "networking/transport_hierarchy/webrtc_transport.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "networking/transport_hierarchy/gstreamer_webrtc.hpp"
#include "networking/transport_hierarchy/webrtc_receive_gate.hpp"
#include "networking/transport_hierarchy/webrtc_stack.hpp"
#include "platform/async_mutex.hpp"
#include "platform/channel.hpp"
#include "platform/log.hpp"
#include "platform/waiter.hpp"

namespace networking {

inline constexpr std::string_view kLogTarget = "networking::transport_hierarchy";

namespace asio = boost::asio;

namespace {
using Unit = std::vector<std::uint8_t>;
}  // namespace

struct WebRTCTransport::Receiver {
  explicit Receiver(platform::ChannelReceiver<Unit> queue_) : queue(std::move(queue_)) {}

  platform::AsyncMutex mutex;
  platform::ChannelReceiver<Unit> queue;
};

// Reached from GStreamer's threads through the signal handlers below and from the transport.
// All fields under `mutex` but the constant ones and `stream`.
struct WebRTCTransport::Handlers {
  Handlers(GstWebRTCDataChannel* channel_, platform::ChannelSender<Unit> sender_,
           std::shared_ptr<WebRTCReceiveGate> gate_)
      : channel(channel_), gate(std::move(gate_)), sender(std::move(sender_)) {}

  // For disconnecting the message handlers from the close handler, while the channel emits.
  GstWebRTCDataChannel* const channel;
  const std::shared_ptr<WebRTCReceiveGate> gate;  // or none
  // The channel's SCTP stream once negotiated (-1 before), read outside `mutex`: the channel
  // may hold its own lock while it reports to the handlers here.
  std::atomic<int> stream{-1};

  std::mutex mutex;
  // The queue's sending end; released once the channel has closed and no handler waits in it.
  std::optional<platform::ChannelSender<Unit>> sender;
  unsigned queuing = 0;  // handlers inside send_blocking
  bool closed = false;   // the channel reported its close, or the transport is gone
  std::vector<gulong> message_handlers;  // disconnected at the channel's close
  std::vector<gulong> other_handlers;    // disconnected with the transport
  // send() parked until the channel's buffer has room (or the channel closed), and a count of
  // the reports that may have made room, so that one arriving before it parks is not missed.
  platform::Waiter* room_waiter = nullptr;
  std::uint64_t room_reports = 0;
  // Messages handed to the queue and not yet received, a handler waiting for room included,
  // and the stream held at the gate because of them.
  std::size_t pending = 0;
  std::optional<std::uint16_t> held;

  // On the stack's thread that delivers the message: waits for room in the queue.
  void queue(Unit unit) {
    if (gate && stream.load() < 0) {
      gint id = -1;
      g_object_get(channel, "id", &id, nullptr);
      stream.store(id);
    }
    platform::ChannelSender<Unit>* to;
    {
      std::lock_guard guard(mutex);
      if (!sender) return;  // nothing is delivered after the channel's close
      ++queuing;
      to = &*sender;
      // The queue is full from this message on: the peer's next ones wait at the gate.
      if (++pending >= kWebRTCReceiveQueue && gate && !held && !closed) {
        if (const int id = stream.load(); id >= 0 && id <= 0xffff) {
          held = static_cast<std::uint16_t>(id);
          gate->hold(*held);
        }
      }
    }
    const bool queued = to->send_blocking(std::move(unit));
    if (!queued) {
      LOG_WARN("Failed to queue WebRTC message: {}",
               platform::make_error_code(platform::ChannelErrc::closed).message());
    }
    std::optional<platform::ChannelSender<Unit>> released;  // dropped after the mutex
    std::lock_guard guard(mutex);
    if (!queued) --pending;
    if (--queuing == 0 && closed) released = std::exchange(sender, std::nullopt);
  }

  // receive() took one message out of the queue.
  void taken() {
    std::lock_guard guard(mutex);
    --pending;
    if (held && pending <= kWebRTCReceiveResume) release_hold();
  }

  // Under `mutex`: the stream goes through the gate again.
  void release_hold() {
    if (held) gate->release(*std::exchange(held, std::nullopt));
  }

  // The channel is closed: no more messages, and receive() ends after the queue.
  void channel_closed() {
    std::vector<gulong> disconnect;
    std::optional<platform::ChannelSender<Unit>> released;
    {
      std::lock_guard guard(mutex);
      closed = true;
      disconnect = std::exchange(message_handlers, {});
      if (queuing == 0) released = std::exchange(sender, std::nullopt);
      release_hold();
    }
    for (gulong id : disconnect) g_signal_handler_disconnect(channel, id);
    room_reported();
  }

  void room_reported() {
    platform::Waiter* waiter;
    {
      std::lock_guard guard(mutex);
      ++room_reports;
      waiter = std::exchange(room_waiter, nullptr);
    }
    if (waiter != nullptr) waiter->wake();
  }

  // "on-buffered-amount-low" comes through webrtcbin's one task thread, which a message
  // handler waiting for room in the queue holds up; the amount's own change notices come from
  // the thread that hands the data to SCTP, so a sender never waits on a full queue.
  void buffered_amount_changed(GObject* object) {
    {
      std::lock_guard guard(mutex);
      if (room_waiter == nullptr) return;
    }
    guint64 amount = 0;
    g_object_get(object, "buffered-amount", &amount, nullptr);
    if (amount <= kWebRTCSendBufferLimit) room_reported();
  }
};

namespace {

using SharedHandlers = std::shared_ptr<WebRTCTransport::Handlers>;

WebRTCTransport::Handlers& handlers_of(gpointer data) {
  return **static_cast<SharedHandlers*>(data);
}

void on_message_data(GstWebRTCDataChannel*, GBytes* data, gpointer user) {
  gsize size = 0;
  const auto* bytes =
      data != nullptr ? static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size)) : nullptr;
  handlers_of(user).queue(Unit(bytes, bytes + size));
}

// GStreamer hands a text message over as a C string: it ends at its first NUL byte.
void on_message_string(GstWebRTCDataChannel*, const gchar* text, gpointer user) {
  const std::string_view view = text != nullptr ? text : "";
  handlers_of(user).queue(Unit(view.begin(), view.end()));
}

void on_close(GstWebRTCDataChannel*, gpointer user) { handlers_of(user).channel_closed(); }

void on_buffered_amount_low(GstWebRTCDataChannel*, gpointer user) {
  handlers_of(user).room_reported();
}

void on_buffered_amount(GObject* channel, GParamSpec*, gpointer user) {
  handlers_of(user).buffered_amount_changed(channel);
}

void on_ready_state(GObject*, GParamSpec*, gpointer user) { handlers_of(user).room_reported(); }

GstWebRTCDataChannelState ready_state(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannelState state{};
  g_object_get(channel, "ready-state", &state, nullptr);
  return state;
}

}  // namespace

WebRTCTransport::WebRTCTransport(GstWebRTCDataChannel* channel,
                                 std::shared_ptr<void> peer_connection,
                                 std::shared_ptr<WebRTCReceiveGate> gate)
    : channel_(channel), peer_connection_(std::move(peer_connection)) {
  auto [sender, receiver] = platform::make_channel<Unit>(kWebRTCReceiveQueue);
  receiver_ = std::make_shared<Receiver>(std::move(receiver));
  handlers_ = std::make_shared<Handlers>(channel_, std::move(sender), std::move(gate));
  g_object_set(channel_, "buffered-amount-low-threshold", guint64{kWebRTCSendBufferLimit},
               nullptr);

  auto connect = [this](const char* signal, GCallback callback) {
    return g_signal_connect_data(
        channel_, signal, callback, new SharedHandlers(handlers_),
        [](gpointer data, GClosure*) { delete static_cast<SharedHandlers*>(data); },
        GConnectFlags{});
  };
  {
    // Held while connecting: a close reported meanwhile waits to see every handler.
    std::lock_guard guard(handlers_->mutex);
    handlers_->message_handlers = {
        connect("on-message-data", G_CALLBACK(&on_message_data)),
        connect("on-message-string", G_CALLBACK(&on_message_string)),
    };
    handlers_->other_handlers = {
        connect("on-close", G_CALLBACK(&on_close)),
        connect("on-buffered-amount-low", G_CALLBACK(&on_buffered_amount_low)),
        connect("notify::buffered-amount", G_CALLBACK(&on_buffered_amount)),
        connect("notify::ready-state", G_CALLBACK(&on_ready_state)),
    };
  }
  // A channel that closed before we listened reports it no more.
  if (ready_state(channel_) == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) handlers_->channel_closed();
}

WebRTCTransport::~WebRTCTransport() {
  std::vector<gulong> disconnect;
  platform::Waiter* waiter;
  std::optional<platform::ChannelSender<Unit>> released;
  {
    std::lock_guard guard(handlers_->mutex);
    handlers_->closed = true;
    disconnect = std::exchange(handlers_->message_handlers, {});
    for (gulong id : handlers_->other_handlers) disconnect.push_back(id);
    handlers_->other_handlers.clear();
    waiter = std::exchange(handlers_->room_waiter, nullptr);
    if (handlers_->queuing == 0) released = std::exchange(handlers_->sender, std::nullopt);
    handlers_->release_hold();
  }
  for (gulong id : disconnect) g_signal_handler_disconnect(channel_, id);
  // A handler waiting for room gives up: it logs the dropped message and returns.
  receiver_->queue.close();
  if (waiter != nullptr) waiter->discard();  // only a send abandoned mid-way leaves one
  g_object_unref(channel_);
  peer_connection_.reset();
}

asio::awaitable<void> WebRTCTransport::wait_for_room() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard guard(handlers_->mutex);
      seen = handlers_->room_reports;
    }
    guint64 amount = 0;
    GstWebRTCDataChannelState state{};
    g_object_get(channel_, "buffered-amount", &amount, "ready-state", &state, nullptr);
    // A channel that is not open refuses the message itself.
    if (amount <= kWebRTCSendBufferLimit || state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) co_return;
    co_await platform::park([&](platform::Waiter* waiter) {
      std::unique_lock guard(handlers_->mutex);
      if (handlers_->room_reports != seen) {
        guard.unlock();
        waiter->wake();
        return;
      }
      handlers_->room_waiter = waiter;
    });
  }
}

asio::awaitable<void> WebRTCTransport::send(const TransportMessage& message) {
  auto unit = std::make_unique<Unit>(message.encode());
  co_await wait_for_room();
  // The encoding goes to the stack as it is; GStreamer frees it when SCTP is done with it.
  GBytes* bytes = g_bytes_new_with_free_func(
      unit->data(), unit->size(), [](gpointer data) { delete static_cast<Unit*>(data); },
      unit.get());
  unit.release();
  GError* error = nullptr;
  const bool sent = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
  g_bytes_unref(bytes);
  if (!sent) {
    std::string text = error != nullptr && error->message != nullptr
                           ? error->message
                           : "the data channel refused the message";
    g_clear_error(&error);
    throw TransportError(TransportErrorKind::channel, std::move(text));
  }
}

asio::awaitable<std::optional<TransportMessage>> WebRTCTransport::receive() {
  std::optional<Unit> unit;
  {
    auto guard = co_await receiver_->mutex.lock();
    unit = co_await receiver_->queue.recv();
  }
  if (!unit) co_return std::nullopt;
  handlers_->taken();
  auto decoded = TransportMessage::decode(*unit);
  if (!decoded) throw TransportError(TransportErrorKind::decode, decoded.error().message);
  co_return std::move(*decoded);
}

asio::awaitable<void> WebRTCTransport::close() {
  gst_webrtc_data_channel_close(channel_);
  co_await WebRTCStack::shared().wait_for(
      G_OBJECT(channel_), "ready-state",
      [](GObject* channel) {
        return ready_state(GST_WEBRTC_DATA_CHANNEL(channel)) != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
      },
      std::chrono::milliseconds(0));
}

}  // namespace networking
