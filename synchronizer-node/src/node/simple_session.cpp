#include "synchronizer_node/node/simple_session.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace synchronizer_node::node {

using platform::Json;

namespace {

// The entries come out of the shards unordered; sorting them first lets the object be
// filled with hinted inserts at its end.
Json copy_state(const SessionData& data) {
  std::vector<std::pair<std::string, Json>> entries;
  data->for_each([&](const std::string& path, const Json& value) { entries.emplace_back(path, value); });
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json state = Json::object();
  auto& object = state.get_ref<Json::object_t&>();
  for (auto& [path, value] : entries) object.emplace_hint(object.end(), std::move(path), std::move(value));
  return state;
}

}  // namespace

std::string state_update_text(std::string_view session_id, const Json& state) {
  std::string text = R"({"sessionId":)";
  platform::write_json_string(text, session_id);
  text += R"(,"state":)";
  platform::write_to(text, state);
  text += R"(,"type":"state_update"})";
  return text;
}

SessionUpdate::SessionUpdate(std::string session_id_, const Json& state)
    : session_id(std::move(session_id_)),
      text(std::make_shared<const std::string>(state_update_text(session_id, state))) {}

SimpleSessionManager::SimpleSessionManager() : update_tx_(kUpdateCapacity) {}

SessionUpdateReceiver SimpleSessionManager::subscribe() const { return update_tx_.subscribe(); }

Json SimpleSessionManager::join_session(std::string_view session_id) {
  // The test and the insert are one step under the shard's lock, so concurrent joins of a new
  // id all end up with the one session made first.
  const SessionData data =
      sessions_.get_or_insert(session_id, [] { return std::make_shared<SessionPaths>(); });
  return copy_state(data);
}

void SimpleSessionManager::publish(std::string_view session_id, std::string path, Json value) {
  // Sessions are never removed, so the handle stays valid without the map's lock.
  const auto found = sessions_.get(session_id);
  if (!found) return;
  const SessionData& data = *found;
  data->insert_or_assign(std::move(path), std::move(value));
  auto update = std::make_shared<const SessionUpdate>(std::string(session_id), copy_state(data));
  update_tx_.send(std::move(update));
}

Json SimpleSessionManager::get_state(std::string_view session_id) const {
  const auto found = sessions_.get(session_id);
  return found ? copy_state(*found) : Json::object();
}

}  // namespace synchronizer_node::node
