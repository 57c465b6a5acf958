// The node's native shared-state sessions: a session is a map from path to JSON value that
// clients join by id and patch one path at a time; after every patch the session's whole state
// goes out on one broadcast to every subscriber.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/broadcast.hpp"
#include "platform/sharded_map.hpp"
#include "platform/json.hpp"

namespace synchronizer_node::node {

// The state of one session: path -> value. A path is an opaque key ("a.b" and "a/b" are
// unrelated entries); a stored null is an entry like any other. Entries are never removed.
// Few clients share one session, so a few shards suffice and an idle session stays small.
using SessionPaths = platform::ShardedMap<std::string, platform::Json, platform::TextHash, 8>;
using SessionData = std::shared_ptr<SessionPaths>;

// The "state_update" message for a session and its state:
// {"sessionId":...,"state":{...},"type":"state_update"}, compact, keys ascending.
std::string state_update_text(std::string_view session_id, const platform::Json& state);

// One accepted patch, as broadcast. Immutable once built and shared by every receiver: the
// broadcast holds up to kUpdateCapacity of them, so each keeps only the text every connection
// writes, not the state it was made from as well.
struct SessionUpdate {
  SessionUpdate(std::string session_id, const platform::Json& state);

  std::string session_id;
  // state_update_text of the session and its whole state right after the patch.
  std::shared_ptr<const std::string> text;
};

using SessionUpdateSender = platform::BroadcastSender<std::shared_ptr<const SessionUpdate>>;
using SessionUpdateReceiver = platform::BroadcastReceiver<std::shared_ptr<const SessionUpdate>>;

// Holds every native session of the node and the broadcast of their changes. One per node,
// shared by every WebSocket session task; every member is safe to call from any thread at the
// same time, and none waits, fails or logs.
class SimpleSessionManager {
 public:
  static constexpr std::size_t kUpdateCapacity = 1000;

  // No sessions and no subscriber: updates published before the first subscribe are lost.
  SimpleSessionManager();

  SimpleSessionManager(const SimpleSessionManager&) = delete;
  SimpleSessionManager& operator=(const SimpleSessionManager&) = delete;

  // A receiver of every update published after this call, of every session. A receiver more
  // than kUpdateCapacity updates behind loses the oldest ones.
  SessionUpdateReceiver subscribe() const;

  // Creates the session, empty, unless it exists (an existing session is never replaced, also
  // under concurrent joins), and returns its state. Publishes nothing.
  platform::Json join_session(std::string_view session_id);

  // Stores `value` under `path` and broadcasts the session's whole new state. A session that
  // was never joined is not created and nothing is sent. Patches from one thread reach the
  // receivers in the order made; concurrent patches of one session may arrive in either order,
  // each carrying the state as it was when its copy was taken.
  void publish(std::string_view session_id, std::string path, platform::Json value);

  // A copy of the session's state; the empty object when there is no such session.
  platform::Json get_state(std::string_view session_id) const;

 private:
  // Every session ever joined; entries are added, never removed.
  platform::ShardedMap<std::string, SessionData> sessions_;
  SessionUpdateSender update_tx_;
};

}  // namespace synchronizer_node::node
