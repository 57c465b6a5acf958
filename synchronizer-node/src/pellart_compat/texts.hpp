// The texts the node sends to Pellart clients, assembled from pieces that are written once.
//
// Every text is compact JSON with object keys in ascending byte order; island times are
// written with a fraction part (1234.0) and sequence numbers and counts as unsigned integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "synchronizer_node/relay/outgoing_text.hpp"

namespace synchronizer_node::pellart_compat {

// One text shared by every queue it is pushed into.
using SharedText = relay::OutgoingText;

// The JSON form of a text ("\"room\"").
std::string json_string(std::string_view text);

// Appends an island time.
void append_island_time(std::string& out, double time);

// "[t,seq" + tail + "]": a stamped array whose elements from index 2 on were written
// beforehand as `tail` (each preceded by a comma).
std::string stamped_entry(double time, std::uint32_t seq, std::string_view tail);

// {"action":"RECV","args":<entry>,"id":<id_json>}
SharedText recv_text(std::string_view entry, std::string_view id_json);

// {"action":"TICK","args":<time>,"id":<id_json>}
SharedText tick_text(double time, std::string_view id_json);

// {"action":"PONG","args":<args>}
std::string pong_text(const nlohmann::json& args);

// Which way a users message goes: the member that lists the user.
enum class UsersChange { joined, left };

// {"active":A,"joined"|"left":[user],"total":T,"what":"users"}; the user member only when
// `user_json` (the user value, written) is given.
std::string users_payload(std::size_t active, UsersChange change,
                          const std::optional<std::string>& user_json, std::size_t total);

}  // namespace synchronizer_node::pellart_compat
