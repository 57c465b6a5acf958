#include "networking/transport_hierarchy/webrtc_connect.hpp"

#include <array>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "networking/transport_hierarchy/gstreamer_webrtc.hpp"
#include "networking/transport_hierarchy/webrtc_receive_gate.hpp"
#include "networking/transport_hierarchy/webrtc_stack.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/url.hpp"
#include "platform/uuid.hpp"

namespace networking {

namespace asio = boost::asio;

namespace {

[[noreturn]] void fail(std::string message, std::vector<std::string> causes = {}) {
  throw TransportError(TransportErrorKind::channel, std::move(message), std::move(causes));
}

// Our webrtcbin, torn down on the stack's thread when the last holder lets go (the transport,
// or connect_webrtc on a failure).
struct OfferingPeer {
  OfferingPeer(WebRTCStack& stack_, WebRTCBin bin_) : stack(stack_), bin(bin_) {}
  ~OfferingPeer() {
    stack.invoke([bin = bin] { WebRTCStack::stop(bin); });
  }
  OfferingPeer(const OfferingPeer&) = delete;
  OfferingPeer& operator=(const OfferingPeer&) = delete;

  WebRTCStack& stack;
  const WebRTCBin bin;
};

struct Offerer {
  std::shared_ptr<OfferingPeer> peer;
  GstWebRTCDataChannel* channel = nullptr;  // one reference, for the transport
};

// On the stack's thread: a started webrtcbin with its data channel.
std::variant<Offerer, std::string> make_offerer(WebRTCStack& stack,
                                                const WebRTCBinSettings& settings) {
  auto made = stack.make_webrtcbin(settings);
  if (auto* why = std::get_if<std::string>(&made)) return std::move(*why);
  auto peer = std::make_shared<OfferingPeer>(stack, std::get<WebRTCBin>(made));
  if (!WebRTCStack::start(peer->bin)) return std::string("webrtcbin could not be started");
  // Ordered, and reliable: neither a retransmission nor a lifetime limit.
  GstStructure* init = gst_structure_new("application/x-data-channel", "ordered", G_TYPE_BOOLEAN,
                                         TRUE, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(peer->bin.webrtc, "create-data-channel",
                        std::string(kWebRTCChannelLabel).c_str(), init, &channel);
  gst_structure_free(init);
  if (channel == nullptr) return std::string("webrtcbin refused to create a data channel");
  return Offerer{std::move(peer), channel};
}

// The local description as it stands now, with the candidates gathered so far.
std::string local_description_text(GstElement* webrtc) {
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(webrtc, "local-description", &description, nullptr);
  if (description == nullptr) return {};
  const std::string text = SessionDescription(description).text();
  return text;
}

GstWebRTCDataChannelState ready_state(GObject* channel) {
  GstWebRTCDataChannelState state{};
  g_object_get(channel, "ready-state", &state, nullptr);
  return state;
}

std::optional<std::string> optional_text(const platform::Json& value, std::string_view key,
                                         std::string& error) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    error = fmt::format("SignalingResponse: \"{}\" must be a string or null", key);
    return std::nullopt;
  }
  return value.get<std::string>();
}

}  // namespace

std::string write_signaling_offer(std::string_view session_id, std::string_view client_id,
                                  std::string_view sdp) {
  std::string out = R"({"type":"offer","session_id":)";
  platform::write_json_string(out, session_id);
  out += R"(,"client_id":)";
  platform::write_json_string(out, client_id);
  out += R"(,"sdp":)";
  platform::write_json_string(out, sdp);
  out += R"(,"ice_candidates":[]})";
  return out;
}

std::variant<SignalingAnswer, std::string> read_signaling_answer(std::string_view body) {
  static constexpr std::array<std::string_view, 4> kKeys = {"success", "sdp", "ice_candidates",
                                                           "error"};
  auto parsed = platform::parse_json_with_error(body, {.reject_duplicate_keys = true});
  if (!parsed.value) return fmt::format("not JSON: {}", parsed.error);
  std::string error;
  auto fields = platform::json_record::fields(*parsed.value, "SignalingResponse", kKeys, error);
  if (!fields) return error;
  SignalingAnswer answer;
  if (!(*fields)[0]->is_boolean()) return std::string("SignalingResponse: \"success\" must be a boolean");
  answer.success = (*fields)[0]->get<bool>();
  answer.sdp = optional_text(*(*fields)[1], "sdp", error);
  if (!error.empty()) return error;
  auto candidates =
      platform::json_record::texts(*(*fields)[2], "SignalingResponse", "ice_candidates", error);
  if (!candidates) return error;
  answer.ice_candidates = std::move(*candidates);
  answer.error = optional_text(*(*fields)[3], "error", error);
  if (!error.empty()) return error;
  return answer;
}

asio::awaitable<std::unique_ptr<WebRTCTransport>> connect_webrtc(std::string_view signalling_url,
                                                                 const TransportOptions& options) {
  const std::string url(signalling_url);
  const std::string shown_url = platform::mask_url_userinfo(url);
  auto configured = WebRTCBinSettings::from_ice_servers(options.ice_servers);
  if (auto* why = std::get_if<std::string>(&configured)) fail(std::move(*why));
  WebRTCBinSettings settings = std::get<WebRTCBinSettings>(std::move(configured));
  settings.max_bundle = true;

  WebRTCStack& stack = WebRTCStack::shared();
  using Made = std::variant<Offerer, std::string>;
  Made made = co_await resume_with<Made>([&](std::function<void(Made)> resume) {
    stack.invoke([&stack, settings, resume = std::move(resume)] {
      resume(make_offerer(stack, settings));
    });
  });
  if (auto* why = std::get_if<std::string>(&made)) fail(std::move(*why));
  Offerer offerer = std::get<Offerer>(std::move(made));
  GstElement* const webrtc = offerer.peer->bin.webrtc;
  // Listening from before the channel opens, so that nothing the peer sends at once is missed.
  auto transport = std::make_unique<WebRTCTransport>(offerer.channel, offerer.peer,
                                                     receive_gate_of(webrtc));
  offerer.peer.reset();

  auto offer = co_await webrtcbin::create_offer(webrtc);
  if (auto* why = std::get_if<std::string>(&offer)) fail("webrtcbin made no offer: " + *why);
  const auto local = co_await webrtcbin::set_local_description(
      webrtc, std::get<SessionDescription>(offer));
  if (local) fail("webrtcbin refused its own offer: " + *local);
  const bool gathered = co_await stack.wait_for(
      G_OBJECT(webrtc), "ice-gathering-state",
      [](GObject* object) {
        GstWebRTCICEGatheringState state{};
        g_object_get(object, "ice-gathering-state", &state, nullptr);
        return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
      },
      options.attempt_limit);
  if (!gathered) {
    fail(fmt::format("ICE gathering did not complete within {} ms", options.attempt_limit.count()));
  }

  const std::string body =
      write_signaling_offer(platform::Uuid::random_v4().to_string(),
                            platform::Uuid::random_v4().to_string(), local_description_text(webrtc));
  auto result = co_await platform::shared_http_client().post_json(url, body, options.attempt_limit);
  if (!result) {
    // The client's text names the URL as given; ours never shows its user information.
    std::string detail = result.error().message;
    for (auto at = detail.find(url); at != std::string::npos && !url.empty();
         at = detail.find(url, at + shown_url.size())) {
      detail.replace(at, url.size(), shown_url);
    }
    fail(std::move(detail));
  }
  if (!result->success()) {
    fail(fmt::format("the signalling endpoint {} answered {}", shown_url,
                     platform::format_status(result->status)));
  }
  auto read = read_signaling_answer(result->body);
  if (auto* why = std::get_if<std::string>(&read)) {
    fail(fmt::format("the signalling endpoint {} gave no valid answer", shown_url), {*why});
  }
  SignalingAnswer answer = std::get<SignalingAnswer>(std::move(read));
  if (!answer.success || !answer.sdp) {
    fail(fmt::format("the signalling endpoint {} refused the offer", shown_url),
         {answer.error.value_or("no reason given")});
  }

  auto description = SessionDescription::parse(SessionDescription::Type::answer, *answer.sdp);
  if (auto* why = std::get_if<std::string>(&description)) fail("invalid answer: " + *why);
  const auto remote = co_await webrtcbin::set_remote_description(
      webrtc, std::get<SessionDescription>(description));
  if (remote) fail("webrtcbin refused the answer: " + *remote);

  GObject* const channel = G_OBJECT(transport->channel());
  const bool settled = co_await stack.wait_for(
      channel, "ready-state",
      // A channel not yet negotiated may report no state at all (0): only these settle it.
      [](GObject* object) {
        const auto state = ready_state(object);
        return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN ||
               state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING ||
               state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      },
      kWebRTCOpenLimit);
  if (!settled) {
    fail(fmt::format("the data channel did not open within {} s", kWebRTCOpenLimit.count()));
  }
  if (ready_state(channel) != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    fail("the data channel closed before it opened");
  }
  co_return transport;
}

}  // namespace networking
