// What a WebSocket client's frames come to, with no I/O: which of the two session protocols
// the client speaks (its first deciding message says), the Pellart messages to hand to the
// Pellart layer, native messages served against the session manager, the answers to control
// frames, and what a failed write means. The session reads, writes and calls the Pellart layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "platform/json.hpp"
#include "synchronizer_node/node/simple_session.hpp"
#include "synchronizer_node/transport_server/frame_reader.hpp"
#include "synchronizer_node/transport_server/frame_writer.hpp"

namespace synchronizer_node::transport_server {

// The protocol a connection speaks: undetected until its first JSON message with "action"
// (Pellart) or with "type" and no "action" (native); decided once, never changed.
enum class ClientProtocol : std::uint8_t { undetected, native, pellart };

// The writes a session makes, each with its own failure line and outcome.
enum class WriteKind : std::uint8_t {
  pellart_reply,  // a text the Pellart layer returned for the sender
  initial_state,  // the state_update answering join_session
  pong,
  queued,         // a text from the connection's outgoing queue
  update,         // a forwarded session update
  ping,
};

// Whether a failed write of `kind` ends the connection. After a failed reply (Pellart or
// join_session) the connection goes on: a broken socket shows at the next read.
bool write_failure_ends(WriteKind kind);

// Logs a failed write of `kind` to the client at `peer`, with the level its kind has.
void log_write_failure(WriteKind kind, std::string_view peer, const boost::system::error_code& error);

// What one frame from the client asks of its session, in this order: write `reply`; hand
// `pellart` to the Pellart layer and write the texts it returns; send a Close with
// `close_code` and end the connection.
struct ClientStep {
  struct Reply {
    FrameKind frame = FrameKind::text;
    WriteKind kind = WriteKind::initial_state;
    std::string payload;
  };
  std::optional<Reply> reply;
  std::optional<platform::Json> pellart;
  std::optional<std::uint16_t> close_code;
  // Set by the message that made the connection a Pellart one: its island key. From then on
  // session updates are no concern of the connection.
  std::optional<std::string> island_key;
};

// One client's protocol. Used on its connection's strand only; `peer` (the client's address
// as log lines show it) and `sessions` must outlive it.
class ClientDispatcher {
 public:
  ClientDispatcher(std::string_view peer, node::SimpleSessionManager& sessions)
      : peer_(peer), sessions_(&sessions) {}

  ClientProtocol protocol() const noexcept { return protocol_; }

  ClientStep on_frame(const ClientFrame& frame);
  // The client broke the WebSocket protocol: the connection ends with the Close the failure
  // names.
  ClientStep on_failure(const FrameFailure& failure) const;

 private:
  ClientStep on_text(std::string_view text);
  ClientStep on_native(const platform::Json& message) const;

  std::string_view peer_;
  node::SimpleSessionManager* sessions_;
  ClientProtocol protocol_ = ClientProtocol::undetected;
};

}  // namespace synchronizer_node::transport_server
