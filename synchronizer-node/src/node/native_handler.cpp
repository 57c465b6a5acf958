/*
 * Reads one parsed native-protocol message, checks its "type" and required members, and either
 * answers a join with the session's full state or hands a patch to the session manager. Anything
 * malformed leaves the outcome at ignored.
 */
#include "synchronizer_node/node/native_handler.hpp"

namespace synchronizer_node::node {

using platform::Json;
using platform::json_member;

NativeOutcome handle_native_message(SimpleSessionManager& sessions, const Json& message) {
  NativeOutcome outcome;
  const Json* type = json_member(message, "type");
  if (!type || !type->is_string()) return outcome;
  const auto& kind = type->get_ref<const std::string&>();
  const Json* session_id = json_member(message, "sessionId");
  const bool has_session_id = session_id && session_id->is_string();
  // A sessionId that is not a string counts as missing, so either branch that needs it returns
  // ignored.
  if (kind == "join_session") {
    if (!has_session_id) return outcome;
    outcome.kind = NativeOutcome::Kind::joined;
    outcome.session_id = session_id->get<std::string>();
    outcome.reply = state_update_text(outcome.session_id, sessions.join_session(outcome.session_id));
  } else if (kind == "state_patch") {
    const Json* path = json_member(message, "path");
    const Json* value = json_member(message, "value");
    // value may be any JSON kind; only its presence is checked.
    if (!has_session_id || !path || !path->is_string() || !value) return outcome;
    outcome.kind = NativeOutcome::Kind::patched;
    sessions.publish(session_id->get_ref<const std::string&>(), path->get<std::string>(), *value);
  } else {
    outcome.kind = NativeOutcome::Kind::unknown_type;
    outcome.type = kind;
  }
  return outcome;
}

}  // namespace synchronizer_node::node
