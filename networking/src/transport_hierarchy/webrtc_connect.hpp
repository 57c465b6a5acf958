// Dialling a WebRTC data channel through a signalling endpoint that speaks the node's
// POST "/signal" exchange: one JSON offer, one JSON answer, no trickled candidates.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "networking/transport_hierarchy/transport_options.hpp"
#include "networking/transport_hierarchy/webrtc_transport.hpp"

namespace networking {

// How long the data channel may take to open once the answer is applied.
inline constexpr std::chrono::seconds kWebRTCOpenLimit{15};
// The label of the one data channel we offer.
inline constexpr std::string_view kWebRTCChannelLabel = "transport";

// Offers one ordered, reliable data channel from a webrtcbin of our own (data only,
// max-bundle, options.ice_servers) to the endpoint at `signalling_url`, applies the answer and
// returns the transport once the channel is open. The answer carries no candidates and nothing
// is trickled, so the offer waits for gathering to complete and carries all of ours.
// Gathering and the signalling request each take at most options.attempt_limit, the opening
// at most kWebRTCOpenLimit. Throws TransportError (kind channel); an endpoint that refuses the
// offer gives its "error" text as the cause.
boost::asio::awaitable<std::unique_ptr<WebRTCTransport>> connect_webrtc(
    std::string_view signalling_url, const TransportOptions& options);

// The JSON offer: "type" "offer" and the given session id, client id and SDP, no candidates.
std::string write_signaling_offer(std::string_view session_id, std::string_view client_id,
                                  std::string_view sdp);

// A signalling answer: an object with exactly these four keys of these types (an array of the
// four values in this order is read alike).
struct SignalingAnswer {
  bool success = false;
  std::optional<std::string> sdp;
  std::vector<std::string> ice_candidates;
  std::optional<std::string> error;

  friend bool operator==(const SignalingAnswer&, const SignalingAnswer&) = default;
};

// The answer in `body`, or why it is none: not JSON (a repeated key included), a key missing
// or of the wrong type.
std::variant<SignalingAnswer, std::string> read_signaling_answer(std::string_view body);

}  // namespace networking
