// The native shared-state protocol's messages from one client: "join_session" answered with
// the session's whole state, "state_patch" stored and broadcast. Inputs in, texts out: the
// connection does the I/O and the logging.
#pragma once

#include <string>

#include "platform/json.hpp"
#include "synchronizer_node/node/simple_session.hpp"

namespace synchronizer_node::node {

// What one message came to.
struct NativeOutcome {
  enum class Kind {
    ignored,       // not a native message, or a member missing or of the wrong kind
    joined,        // join_session: `reply` is the state_update to write back
    patched,       // state_patch: stored and broadcast (nothing happens for an unknown session)
    unknown_type,  // another "type" text, in `type`
  };
  Kind kind = Kind::ignored;
  std::string session_id;  // joined
  std::string reply;       // joined
  std::string type;        // unknown_type
};

NativeOutcome handle_native_message(SimpleSessionManager& sessions, const platform::Json& message);

}  // namespace synchronizer_node::node
