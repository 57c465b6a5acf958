/*
 * Serves POST /signal. The router passes each request to answer_signal, which pulls the
 * Content-Type and body and hands them to serve_signal. serve_signal reads the request; a refusal
 * goes back as plain text with its own status. Otherwise handle_signaling_request creates a peer
 * connection, checks and parses the offer, sets it, then creates and sets the answer and keeps the
 * connection. The handler's result, success or failure, goes out as a 200 with the JSON that
 * write_signaling_response builds.
 */
#include "synchronizer_node/transport_server/webrtc_signaling.hpp"

#include <utility>
#include <variant>

#include "platform/http_router.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "synchronizer_node/transport_server/webrtc_sdp_check.hpp"
#include "synchronizer_node/transport_server/webrtc_signaling_request.hpp"

namespace synchronizer_node::transport_server {

inline constexpr std::string_view kLogTarget = "synchronizer_node::transport_server";

namespace {

// An absent value is written as JSON null rather than left out, so every field is always present.
void write_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    platform::write_json_string(out, *text);
  } else {
    out += "null";
  }
}

// A failure carries no SDP and no candidates, only the message.
SignalingResponse failure(std::string text) {
  return SignalingResponse{.success = false, .sdp = std::nullopt, .ice_candidates = {},
                           .error = std::move(text)};
}

}  // namespace

// Fixed field order, e.g. {"success":false,"sdp":null,"ice_candidates":[],"error":"Only offer type
// supported"}; candidates are joined by commas with none before the first.
std::string write_signaling_response(const SignalingResponse& response) {
  std::string out = response.success ? R"({"success":true,"sdp":)" : R"({"success":false,"sdp":)";
  write_optional_string(out, response.sdp);
  out += R"(,"ice_candidates":[)";
  for (std::size_t i = 0; i < response.ice_candidates.size(); ++i) {
    if (i > 0) out += ',';
    platform::write_json_string(out, response.ice_candidates[i]);
  }
  out += R"(],"error":)";
  write_optional_string(out, response.error);
  out += '}';
  return out;
}

boost::asio::awaitable<SignalingResponse> handle_signaling_request(
    SignalingRequest request, std::shared_ptr<WebRtcPeers> peers) {
  LOG_INFO("Synchronizer WebRTC signaling request: {} from {}", request.type, request.client_id);
  // An exact, case-sensitive comparison.
  if (request.type != "offer") co_return failure("Only offer type supported");

  // From here, any co_return before keep() destroys `created`, and the handle destroyed without
  // keep() has the registry release the connection.
  auto created = co_await peers->create_peer_connection();
  if (auto* why = std::get_if<std::string>(&created)) {
    co_return failure("Failed to create peer connection: " + *why);
  }
  // A reference into `created`, which lives in the coroutine frame until it returns.
  PeerConnection& peer = std::get<PeerConnection>(created);

  // GStreamer's parser takes nearly any text for SDP, so the grammar is checked first.
  if (auto why = check_sdp_syntax(request.sdp)) co_return failure("Invalid SDP: " + *why);
  // Parsed only after the grammar check has passed.
  auto offer = SessionDescription::offer(request.sdp);
  if (auto* why = std::get_if<std::string>(&offer)) co_return failure("Invalid SDP: " + *why);

  if (auto why = co_await peer.set_remote_description(std::get<SessionDescription>(offer))) {
    co_return failure("Failed to set remote description: " + *why);
  }
  // Set up after the remote description is in place and before the answer, so a channel announced
  // while ICE and DTLS complete is logged.
  peer.watch_data_channels();

  auto answer = co_await peer.create_answer();
  if (auto* why = std::get_if<std::string>(&answer)) {
    co_return failure("Failed to create answer: " + *why);
  }
  // Still points into `answer`, which lives until the co_return that copies its text into the
  // response.
  const SessionDescription& created_answer = std::get<SessionDescription>(answer);
  if (auto why = co_await peer.set_local_description(created_answer)) {
    co_return failure("Failed to set local description: " + *why);
  }

  // Reached only once every step has succeeded; from here the registry's failure, close or
  // lifetime ends the connection.
  peer.keep();
  co_return SignalingResponse{.success = true, .sdp = created_answer.text(), .ice_candidates = {},
                              .error = std::nullopt};
}

boost::asio::awaitable<SignalHttpReply> serve_signal(std::optional<std::string> content_type,
                                                     std::string body,
                                                     std::shared_ptr<WebRtcPeers> peers) {
  auto read = read_signaling_request(content_type, body);
  if (auto* refusal = std::get_if<SignalingRefusal>(&read)) {
    // A refused request keeps the status and body the reader chose.
    co_return SignalHttpReply{refusal->status, "text/plain; charset=utf-8", std::move(refusal->body)};
  }
  SignalingResponse response =
      co_await handle_signaling_request(std::move(std::get<SignalingRequest>(read)), std::move(peers));
  // A failed exchange still answers 200; the outcome is in the JSON's success field.
  co_return SignalHttpReply{200, "application/json", write_signaling_response(response)};
}

namespace {

// A coroutine of its own, not a lambda's body: its parameters live in its frame.
boost::asio::awaitable<platform::Response> answer_signal(platform::Request request,
                                                         std::shared_ptr<WebRtcPeers> peers) {
  std::optional<std::string> content_type;
  // A missing header stays nullopt and is left to read_signaling_request.
  if (auto field = request.header("Content-Type")) content_type = std::string(*field);
  SignalHttpReply reply =
      co_await serve_signal(std::move(content_type), std::move(request.body), std::move(peers));
  platform::Response response;
  // The numeric status is cast straight to the beast status enum.
  response.status = static_cast<boost::beast::http::status>(reply.status);
  response.content_type = std::move(reply.content_type);
  response.body = std::move(reply.body);
  co_return response;
}

}  // namespace

platform::Router signaling_router(std::shared_ptr<WebRtcPeers> peers) {
  platform::Router router;
  // Each call copies the shared pointer, so the registry stays alive while any request is in
  // flight.
  router.route(boost::beast::http::verb::post, "/signal", [peers = std::move(peers)](platform::Request request) {
    return answer_signal(std::move(request), peers);
  });
  return router;
}

}  // namespace synchronizer_node::transport_server
