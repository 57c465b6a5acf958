/*
 * Builds the JSON texts sent to clients by appending fixed prefixes and already-written JSON
 * pieces in key order, instead of building a JSON object. RECV and TICK texts are wrapped once as
 * a SharedText so every client queue can share them. PONG and users payloads are returned as plain
 * strings.
 */
#include "synchronizer_node/pellart_compat/texts.hpp"

#include <charconv>

#include "platform/json.hpp"

namespace synchronizer_node::pellart_compat {
namespace {

// Fixed heads with keys in ascending order: action, then args, then id.
constexpr std::string_view kRecvHead = R"({"action":"RECV","args":)";
constexpr std::string_view kTickHead = R"({"action":"TICK","args":)";
constexpr std::string_view kIdKey = R"(,"id":)";

void append_unsigned(std::string& out, std::uint64_t value) {
  // Twenty characters hold the longest uint64, 18446744073709551615.
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  platform::write_json_string(out, text);
  return out;
}

void append_island_time(std::string& out, double time) { platform::write_json_double(out, time); }

std::string stamped_entry(double time, std::uint32_t seq, std::string_view tail) {
  std::string out;
  // The 32 bytes cover the brackets, the time, the comma and the seq. For time 12.0, seq 7 and
  // tail ,"x", the result is [12.0,7,"x"].
  out.reserve(32 + tail.size());
  out += '[';
  append_island_time(out, time);
  out += ',';
  append_unsigned(out, seq);
  out += tail;
  out += ']';
  return out;
}

// `entry` and `id_json` must already be valid JSON; they are copied in verbatim.
SharedText recv_text(std::string_view entry, std::string_view id_json) {
  std::string out;
  out.reserve(kRecvHead.size() + entry.size() + kIdKey.size() + id_json.size() + 1);
  out += kRecvHead;
  out += entry;
  out += kIdKey;
  out += id_json;
  out += '}';
  return SharedText::make(std::move(out));
}

SharedText tick_text(double time, std::string_view id_json) {
  std::string out;
  out.reserve(kTickHead.size() + 24 + kIdKey.size() + id_json.size() + 1);
  out += kTickHead;
  append_island_time(out, time);
  out += kIdKey;
  out += id_json;
  out += '}';
  return SharedText::make(std::move(out));
}

std::string pong_text(const nlohmann::json& args) {
  std::string out = R"({"action":"PONG","args":)";
  platform::write_to(out, args);
  out += '}';
  return out;
}

// For active 2, joined, user "u1" and total 5, the result is
// {"active":2,"joined":["u1"],"total":5,"what":"users"}. Without a user it is
// {"active":2,"total":5,"what":"users"}.
std::string users_payload(std::size_t active, UsersChange change,
                          const std::optional<std::string>& user_json, std::size_t total) {
  std::string out = R"({"active":)";
  append_unsigned(out, active);
  if (user_json) {
    out += change == UsersChange::joined ? R"(,"joined":[)" : R"(,"left":[)";
    out += *user_json;
    out += ']';
  }
  out += R"(,"total":)";
  append_unsigned(out, total);
  out += R"(,"what":"users"})";
  return out;
}

}  // namespace synchronizer_node::pellart_compat
