/*
 * Builds the receive gate and attaches it to one webrtcbin. install_receive_gate makes a single
 * shared gate, stores a reference on the element and watches for elements added inside it. When
 * the SCTP decoder appears, a probe on its sink pad asks the gate about each incoming buffer, or
 * each buffer of a list, and drops what it refuses. Transports call hold and release per stream.
 * Every GLib callback owns its own heap copy of the shared_ptr, which its destroy notify frees.
 */
#include "networking/transport_hierarchy/webrtc_receive_gate.hpp"

#include <algorithm>
#include <string_view>

#include "networking/transport_hierarchy/gstreamer_webrtc.hpp"
#include "networking/transport_hierarchy/sctp_packet.hpp"

namespace networking {

// Holds are counted per entry, so two holds on one stream need two releases before its packets
// pass freely.
void WebRTCReceiveGate::hold(std::uint16_t stream) {
  std::lock_guard guard(mutex_);
  held_.push_back(stream);
  holds_.store(held_.size(), std::memory_order_release);
}

// Releasing a stream that is not held does nothing; when the last hold goes, the timer and byte
// budget start fresh for the next stall.
void WebRTCReceiveGate::release(std::uint16_t stream) {
  std::lock_guard guard(mutex_);
  const auto found = std::find(held_.begin(), held_.end(), stream);
  if (found == held_.end()) return;
  held_.erase(found);
  holds_.store(held_.size(), std::memory_order_release);
  if (held_.empty()) {
    last_probe_.reset();
    probed_ = 0;
  }
}

bool WebRTCReceiveGate::admit(std::span<const std::uint8_t> packet, Clock::time_point now) {
  // This lock-free check lets every packet through while no stream is held.
  if (open()) return true;
  std::lock_guard guard(mutex_);
  const bool held = carries_user_data_for(packet, [this](std::uint16_t stream) {
    return std::find(held_.begin(), held_.end(), stream) != held_.end();
  });
  // Packets with no user data for a held stream go through: acknowledgements, heartbeats and other
  // streams.
  if (!held) return true;
  // The interval counts from the first packet held back.
  if (!last_probe_) {
    last_probe_ = now;
    return false;
  }
  // For example, a held packet 400 ms after the last probe is dropped. At 1000 ms it passes,
  // unless probed_ plus its size would exceed 1 MiB; after that, held data waits until every
  // stream is released.
  if (now - *last_probe_ < kWebRTCProbeInterval || probed_ + packet.size() > kWebRTCProbeBudget) {
    return false;
  }
  last_probe_ = now;
  probed_ += packet.size();
  return true;
}

// ---- before sctpdec ----

namespace {

using SharedGate = std::shared_ptr<WebRTCReceiveGate>;

constexpr const char* kGateKey = "networking-receive-gate";

void delete_gate(gpointer data) { delete static_cast<SharedGate*>(data); }

bool admit_buffer(WebRTCReceiveGate& gate, GstBuffer* buffer,
                  WebRTCReceiveGate::Clock::time_point now) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return true;  // sctpdec reports it
  const bool admitted = gate.admit(std::span<const std::uint8_t>(map.data, map.size), now);
  gst_buffer_unmap(buffer, &map);
  return admitted;
}

struct ListScan {
  WebRTCReceiveGate* gate;
  WebRTCReceiveGate::Clock::time_point now;
};

GstPadProbeReturn on_sctp_input(GstPad*, GstPadProbeInfo* info, gpointer data) {
  WebRTCReceiveGate& gate = **static_cast<SharedGate*>(data);
  if (gate.open()) return GST_PAD_PROBE_OK;
  const auto now = WebRTCReceiveGate::Clock::now();
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    return admit_buffer(gate, GST_PAD_PROBE_INFO_BUFFER(info), now) ? GST_PAD_PROBE_OK
                                                                    : GST_PAD_PROBE_DROP;
  }
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    // Making the list writable may copy it, so info->data is pointed at the copy and the edited
    // list is the one pushed on.
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    info->data = list;
    ListScan scan{&gate, now};
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** buffer, guint, gpointer user) -> gboolean {
          auto* scan = static_cast<ListScan*>(user);
          if (!admit_buffer(*scan->gate, *buffer, scan->now)) {
            // The list gives up its reference, and the null entry is taken out.
            gst_buffer_unref(*buffer);
            *buffer = nullptr;  // removes it from the list
          }
          return TRUE;
        },
        &scan);
  }
  return GST_PAD_PROBE_OK;
}

// webrtcbin makes its SCTP decoder when a description first brings a data channel, on
// whichever thread applies it.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr ||
      std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != "sctpdec") {
    return;
  }
  GstPad* sink = gst_element_get_static_pad(element, "sink");
  if (sink == nullptr) return;
  // The probe keeps its own copy of the gate, freed when the probe is removed.
  gst_pad_add_probe(sink,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    &on_sctp_input, new SharedGate(*static_cast<SharedGate*>(data)), &delete_gate);
  gst_object_unref(sink);
}

}  // namespace

void install_receive_gate(GstElement* webrtc) {
  auto gate = std::make_shared<WebRTCReceiveGate>();
  g_signal_connect_data(webrtc, "deep-element-added", G_CALLBACK(&on_element_added),
                        new SharedGate(gate),
                        [](gpointer data, GClosure*) { delete_gate(data); }, GConnectFlags{});
  // This copy ties the gate's life to the element and is the one receive_gate_of finds.
  g_object_set_data_full(G_OBJECT(webrtc), kGateKey, new SharedGate(std::move(gate)), &delete_gate);
}

std::shared_ptr<WebRTCReceiveGate> receive_gate_of(GstElement* webrtc) {
  auto* gate = static_cast<SharedGate*>(g_object_get_data(G_OBJECT(webrtc), kGateKey));
  // Gives the caller a new owning reference, or null when no gate was installed.
  return gate != nullptr ? *gate : nullptr;
}

}  // namespace networking
