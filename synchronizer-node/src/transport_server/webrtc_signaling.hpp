// The WebRTC signalling endpoint: POST "/signal" takes a session-description offer and
// answers with webrtcbin's answer, or with why there is none.
//
// Every outcome of the exchange is a 200 with a SignalingResponse body; only a body that does
// not read as a SignalingRequest is refused with a 4xx and a plain-text reason (see
// webrtc_signaling_request.hpp). The route has no CORS handling and keeps no state of its own
// between requests; the live peer connections belong to the WebRtcPeers registry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "synchronizer_node/transport_server/webrtc_peer.hpp"

namespace platform {
class Router;
}

namespace synchronizer_node::transport_server {

// The body of POST "/signal".
struct SignalingRequest {
  std::string type;                         // only "offer" is answered
  std::string session_id;                   // read and discarded
  std::string client_id;                    // named in the request log line, nowhere else
  std::string sdp;                          // the offer
  std::vector<std::string> ice_candidates;  // read and discarded; empty when absent or null
};

// The JSON answer to every request that reads as a SignalingRequest.
struct SignalingResponse {
  bool success = false;
  std::optional<std::string> sdp;           // the answer's SDP on success
  std::vector<std::string> ice_candidates;  // the node never sends candidates
  std::optional<std::string> error;         // the failure text otherwise
};

// Compact JSON with the keys "success", "sdp", "ice_candidates", "error" in that order.
std::string write_signaling_response(const SignalingResponse& response);

// Answers one offer: logs the request, builds a peer connection in `peers`, applies the offer,
// creates and applies the answer and returns the answer's SDP exactly as created (it holds no
// candidates: gathering starts only when the answer is applied, and nothing waits for it).
// A failing step gives its fixed prefix followed by the stack's message. Resumes on the
// caller's executor.
boost::asio::awaitable<SignalingResponse> handle_signaling_request(
    SignalingRequest request, std::shared_ptr<WebRtcPeers> peers);

// What the HTTP server sends back for one POST "/signal".
struct SignalHttpReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// The whole route: reads the request (`content_type` being the Content-Type header, absent
// when the request has none), answers it with the handler and writes the response with 200
// and "application/json"; a request that does not read gets its refusal as plain text.
boost::asio::awaitable<SignalHttpReply> serve_signal(std::optional<std::string> content_type,
                                                     std::string body,
                                                     std::shared_ptr<WebRtcPeers> peers);

// The signalling server's routes: POST "/signal" answered by serve_signal with `peers`, the
// router's own 404 and 405 for anything else, no CORS layer.
platform::Router signaling_router(std::shared_ptr<WebRtcPeers> peers);

}  // namespace synchronizer_node::transport_server
