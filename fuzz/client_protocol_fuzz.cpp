// A WebSocket client's bytes, read in pieces of the input's choosing, through the frame reader
// and the client protocol, as a session serves them.
//
// The first byte sets the size of each read (1 to 256 bytes); the rest is what the client
// sent behind its handshake. Checked after every frame: whole messages stay within the
// reader's limit and text is UTF-8; the protocol is decided at most once and never changes;
// only the message that decides Pellart names an island; exactly the JSON texts of a Pellart
// connection go to the Pellart layer; a reply is either a Pong carrying the Ping's payload or
// the state_update answering a join_session of a connection that does not speak Pellart; a
// Close is asked for after a close frame (with its code, 1000 when it had none) or a protocol
// failure, and nothing is served after it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "synchronizer_node/node/simple_session.hpp"
#include "synchronizer_node/transport_server/client_protocol.hpp"
#include "synchronizer_node/transport_server/frame_reader.hpp"
#include "test_support/captured_log.hpp"

namespace {

using synchronizer_node::node::SimpleSessionManager;
using namespace synchronizer_node::transport_server;

// Small, so that inputs reach it.
constexpr std::size_t kMaxMessage = 4096;

std::string protocol_name(ClientProtocol protocol) {
  switch (protocol) {
    case ClientProtocol::undetected:
      return "undetected";
    case ClientProtocol::native:
      return "native";
    case ClientProtocol::pellart:
      return "pellart";
  }
  return "?";
}

void check_frame(const ClientFrame& frame, ClientProtocol before, ClientProtocol after, const ClientStep& step) {
  const std::string payload(frame.payload);
  const bool control = frame.kind == ClientFrame::Kind::ping || frame.kind == ClientFrame::Kind::pong ||
                       frame.kind == ClientFrame::Kind::close;
  FUZZ_CHECK(frame.payload.size() <= (control ? std::size_t{125} : kMaxMessage), payload);
  if (frame.kind == ClientFrame::Kind::text) FUZZ_CHECK(platform::is_valid_utf8(frame.payload), payload);

  FUZZ_CHECK(before == ClientProtocol::undetected || after == before,
             protocol_name(before) + " -> " + protocol_name(after));
  FUZZ_CHECK(frame.kind == ClientFrame::Kind::text || after == before, "decided by a control frame");
  FUZZ_CHECK(step.island_key.has_value() == (before != after && after == ClientProtocol::pellart), payload);

  const bool json = frame.kind == ClientFrame::Kind::text && platform::parse_json(frame.payload).has_value();
  FUZZ_CHECK(step.pellart.has_value() == (json && after == ClientProtocol::pellart), payload);

  if (frame.kind == ClientFrame::Kind::ping) {
    FUZZ_CHECK(step.reply && step.reply->frame == FrameKind::pong && step.reply->kind == WriteKind::pong &&
                   step.reply->payload == payload,
               payload);
  } else if (step.reply) {
    FUZZ_CHECK(json && after != ClientProtocol::pellart, payload);
    FUZZ_CHECK(step.reply->frame == FrameKind::text && step.reply->kind == WriteKind::initial_state, payload);
    const auto reply = platform::parse_json(step.reply->payload);
    FUZZ_CHECK(reply && reply->is_object() && reply->value("type", "") == "state_update", step.reply->payload);
  }

  if (frame.kind == ClientFrame::Kind::close) {
    FUZZ_CHECK(step.close_code == (frame.close_code == 0 ? 1000 : frame.close_code), payload);
  } else {
    FUZZ_CHECK(!step.close_code, payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Every line is formatted, hostile text included, and kept in memory for this input only.
  const platform::log::CapturedLog log("trace");
  const std::size_t read_size = std::size_t{data[0]} + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  SimpleSessionManager sessions;
  ClientDispatcher dispatcher("10.0.0.1:5000", sessions);
  FrameReader reader(kMaxMessage);
  for (std::size_t at = 0; at < bytes.size(); at += read_size) {
    reader.append(bytes.substr(at, read_size));
    for (;;) {
      const FrameEvent event = reader.next();
      if (std::holds_alternative<NeedMore>(event)) break;
      if (const auto* failure = std::get_if<FrameFailure>(&event)) {
        const ClientStep step = dispatcher.on_failure(*failure);
        FUZZ_CHECK(step.close_code == failure->close_code && !step.reply && !step.pellart, failure->error.message());
        return 0;
      }
      const auto& frame = std::get<ClientFrame>(event);
      const ClientProtocol before = dispatcher.protocol();
      const ClientStep step = dispatcher.on_frame(frame);
      check_frame(frame, before, dispatcher.protocol(), step);
      // The session sends the Close and ends the connection.
      if (step.close_code) return 0;
    }
  }
  return 0;
}
