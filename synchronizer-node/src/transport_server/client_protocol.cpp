/*
 * Turns each frame a client sends into a ClientStep for its session to carry out, doing no I/O
 * itself. on_frame answers a ping with a pong, answers a Close with a close code, and passes text
 * to on_text. on_text parses the JSON and, on the first message carrying action or type, fixes the
 * connection's protocol. Pellart messages go back whole in the step, and all others are served by
 * on_native against the session manager. write_failure_ends and log_write_failure tell the session
 * what a failed write of each kind means and how to log it.
 */
#include "synchronizer_node/transport_server/client_protocol.hpp"

#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "synchronizer_node/node/native_handler.hpp"
#include "synchronizer_node/transport_server/log_target.hpp"

namespace synchronizer_node::transport_server {

namespace {

namespace websocket = boost::beast::websocket;
using platform::Json;

// The island key a deciding Pellart message names: args.name when that is a text.
std::string island_key_of(const Json& message) {
  // A missing args or name, or a name that is not a string, gives the key "unknown" instead of
  // failing.
  const Json* args = platform::json_member(message, "args");
  const Json* name = args ? platform::json_member(*args, "name") : nullptr;
  return name && name->is_string() ? name->get<std::string>() : std::string("unknown");
}

// A received Close frame as the close line shows it.
std::string close_frame_text(const ClientFrame& close) {
  // A Close with an empty payload comes from the reader with code 0 (none) and prints as None;
  // otherwise the code is shown with its reason debug-quoted.
  if (close.close_code == websocket::close_code::none) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: {} }})", close.close_code,
                     platform::debug_quote(close.payload));
}

}  // namespace

bool write_failure_ends(WriteKind kind) {
  // Only the replies to the client's own messages let the connection go on; a failed pong, queued
  // text, update or ping ends it.
  return kind != WriteKind::pellart_reply && kind != WriteKind::initial_state;
}

void log_write_failure(WriteKind kind, std::string_view peer, const boost::system::error_code& error) {
  const std::string reason = error.message();
  // Every case returns; a failed ping is only a debug line, every other kind a warning, and the
  // pong line names no peer.
  switch (kind) {
    case WriteKind::pellart_reply:
      LOG_WARN("Failed to send Pellart reply to {}: {}", peer, reason);
      return;
    case WriteKind::initial_state:
      LOG_WARN("Failed to send initial state to {}: {}", peer, reason);
      return;
    case WriteKind::pong:
      LOG_WARN("Failed to send pong: {}", reason);
      return;
    case WriteKind::queued:
      LOG_WARN("Failed to send Pellart broadcast to {}: {}", peer, reason);
      return;
    case WriteKind::update:
      LOG_WARN("Failed to send Brenvoskel update to {}: {}", peer, reason);
      return;
    case WriteKind::ping:
      LOG_DEBUG("Ping failed for {}: {}", peer, reason);
      return;
  }
}

ClientStep ClientDispatcher::on_frame(const ClientFrame& frame) {
  switch (frame.kind) {
    case ClientFrame::Kind::text:
      return on_text(frame.payload);
    case ClientFrame::Kind::ping: {
      ClientStep step;
      // The ping's payload is copied into the pong because frame.payload is a view into the
      // reader's buffer, which the next append or next call may release.
      step.reply = ClientStep::Reply{FrameKind::pong, WriteKind::pong, std::string(frame.payload)};
      return step;
    }
    case ClientFrame::Kind::close: {
      LOG_INFO("Client {} requested close: {}", peer_, close_frame_text(frame));
      // The closing handshake: the client's code comes back (normal when it gave none).
      ClientStep step;
      // For example, a Close with 1001 is answered with 1001, and one whose payload was empty is
      // answered with 1000.
      step.close_code = frame.close_code == websocket::close_code::none
                            ? std::uint16_t{websocket::close_code::normal}
                            : frame.close_code;
      return step;
    }
    // Binary messages and unsolicited pongs ask nothing of the session.
    case ClientFrame::Kind::binary:
    case ClientFrame::Kind::pong:
      return {};
  }
  // Reached only with a value outside the enumerators.
  return {};
}

ClientStep ClientDispatcher::on_failure(const FrameFailure& failure) const {
  // Nothing is written but the Close; its code is the one the reader chose, such as protocol_error
  // for an unmasked frame or too_big for an oversized message.
  LOG_WARN("WebSocket error from {}: {}", peer_, failure.error.message());
  ClientStep step;
  step.close_code = failure.close_code;
  return step;
}

ClientStep ClientDispatcher::on_text(std::string_view text) {
  // Text that is not JSON is dropped with an empty step and leaves the protocol as it was.
  std::optional<Json> message = platform::parse_json(text);
  if (!message) return {};
  ClientStep step;
  // Detection runs once: action makes the connection Pellart and sets island_key in this step
  // only; type without action makes it native; neither leaves it undetected, and that message is
  // still served as native below.
  if (protocol_ == ClientProtocol::undetected) {
    if (platform::json_member(*message, "action")) {
      step.island_key = island_key_of(*message);
      protocol_ = ClientProtocol::pellart;
      LOG_INFO("Protocol detected: PELLART for session {} from {}", *step.island_key, peer_);
    } else if (platform::json_member(*message, "type")) {
      protocol_ = ClientProtocol::native;
      LOG_INFO("Protocol detected: BRENVOSKEL from {}", peer_);
    }
  }
  // Once Pellart, every message, including the one that decided it, goes whole to the Pellart
  // layer and never to the session manager.
  if (protocol_ == ClientProtocol::pellart) {
    step.pellart = std::move(message);
    return step;
  }
  return on_native(*message);
}

// Native messages, and every message of a connection whose protocol is still undetected.
ClientStep ClientDispatcher::on_native(const Json& message) const {
  // Only a join yields a reply: the text the manager returned is written as an initial_state
  // write, so its failure keeps the connection; patched, ignored and unknown types give an empty
  // step.
  node::NativeOutcome outcome = node::handle_native_message(*sessions_, message);
  ClientStep step;
  switch (outcome.kind) {
    case node::NativeOutcome::Kind::joined:
      LOG_INFO("Client {} joining session {}", peer_, outcome.session_id);
      step.reply = ClientStep::Reply{FrameKind::text, WriteKind::initial_state, std::move(outcome.reply)};
      break;
    case node::NativeOutcome::Kind::unknown_type:
      LOG_DEBUG("Unknown Brenvoskel message type: {}", outcome.type);
      break;
    case node::NativeOutcome::Kind::patched:
    case node::NativeOutcome::Kind::ignored:
      break;
  }
  return step;
}

}  // namespace synchronizer_node::transport_server
