/*
 * Produces the `status` command's report from a running node's HTTP API. check_status asks /health
 * first and stops at a logged error unless the answer is 2xx. It then fetches /status, /sessions
 * and /validators in that order with one HttpClient and prints a section for each answer as it
 * arrives. fetch_json turns transport failures and unreadable bodies into platform::Error, and
 * fetch_json_array also refuses any document that is not an array. The sections read fields
 * through member, so an absent field shows as null, and they render each value as JSON text.
 */
#include "synchronizer_node/main/status.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "synchronizer_node/main/log_target.hpp"

namespace synchronizer_node {
namespace {

using platform::Json;

// The member `key` of `value`; null when `value` is not an object or has no such member, so
// a report of an unexpected answer shows null instead of failing.
const Json& member(const Json& value, const char* key) {
  // A function-local static, so the reference returned on a miss stays valid after the call;
  // default-constructed JSON is null.
  static const Json null_value;
  if (!value.is_object()) return null_value;
  auto found = value.find(key);
  return found == value.end() ? null_value : *found;
}

// Compact JSON text, so a string keeps its quotes: a region eu is printed as "eu".
std::string render(const Json& value) { return platform::write_json(value); }

// The reader's message without its "[json.exception.parse_error.101] " tag.
std::string_view readable_parse_error(std::string_view error) {
  if (error.starts_with("[json.exception.")) {
    auto end = error.find("] ");
    if (end != std::string_view::npos) error.remove_prefix(end + 2);
  }
  return error;
}

// Names the type found for the array error; every numeric kind, and any type not listed, falls to
// "a number".
std::string_view with_article(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "an object";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "an array";
    default: return "a number";
  }
}

// GET of `url` and its body as JSON, whatever the status code.
boost::asio::awaitable<Json> fetch_json(platform::HttpClient& client, std::string url,
                                        std::chrono::milliseconds timeout) {
  // The request has no headers and an empty body; any failed request, such as a refused connection
  // or a timeout, becomes an Error carrying the client's message.
  platform::HttpResult result =
      co_await client.request(platform::HttpMethod::get, std::move(url), {}, {}, timeout);
  if (!result) throw platform::Error(result.error().message);
  platform::JsonParseResult parsed = platform::parse_json_with_error(result->body);
  if (!parsed.value) {
    throw platform::Error(
        fmt::format("error decoding response body: {}", readable_parse_error(parsed.error)));
  }
  co_return std::move(*parsed.value);
}

boost::asio::awaitable<Json> fetch_json_array(platform::HttpClient& client, std::string url,
                                              std::chrono::milliseconds timeout) {
  Json value = co_await fetch_json(client, std::move(url), timeout);
  // An object answer, such as an error document, is refused here, so the sessions and validators
  // sections only ever iterate arrays.
  if (!value.is_array()) {
    throw platform::Error(fmt::format(
        "error decoding response body: expected a JSON array, found {}", with_article(value)));
  }
  co_return value;
}

// After the log lines written so far, which go out through the log's own writer.
void print(const std::string& text) {
  platform::log::flush();
  platform::write_all(STDOUT_FILENO, text);
}

// connected_validators is shown in debug notation rather than JSON text; max_sessions sits inside
// capabilities, and a missing capabilities object yields null through member's non-object check.
std::string status_section(const Json& status) {
  return fmt::format(
      "\n📊 Synchronizer Status:\n"
      "ID: {}\n"
      "Status: {}\n"
      "Region: {}\n"
      "Active Sessions: {}\n"
      "Connected Validators: {}\n"
      "Max Sessions: {}\n",
      render(member(status, "synchronizer_id")), render(member(status, "status")),
      render(member(status, "region")), render(member(status, "active_sessions")),
      platform::json_debug_notation(member(status, "connected_validators")),
      render(member(member(status, "capabilities"), "max_sessions")));
}

std::string sessions_section(const Json& sessions) {
  // An empty array prints nothing, not even the heading.
  if (sessions.empty()) return {};
  std::string text = "\n🎮 Active Sessions:\n";
  for (const Json& session : sessions) {
    text += fmt::format("  - Session {}: {} → {} ({} bytes)\n",
                        render(member(session, "session_id")),
                        render(member(session, "coder_id")),
                        render(member(session, "validator_id")),
                        render(member(session, "bytes_transferred")));
  }
  return text;
}

std::string validators_section(const Json& validators) {
  if (validators.empty()) return {};
  std::string text = "\n🔗 Connected Validators:\n";
  for (const Json& validator : validators) {
    text += fmt::format("  - {}: {} ({})\n", render(member(validator, "validator_id")),
                        render(member(validator, "endpoint")),
                        render(member(validator, "status")));
  }
  return text;
}

}  // namespace

boost::asio::awaitable<void> check_status(StatusArgs args,
                                          std::chrono::milliseconds request_timeout) {
  // The paths are appended as text: the base URL is used exactly as given.
  const std::string& base = args.api_endpoint;
  // One client serves all four requests.
  platform::HttpClient client;

  platform::HttpResult health = co_await client.request(platform::HttpMethod::get,
                                                        base + "/health", {}, {}, request_timeout);
  // A missing result and a non-2xx status are treated alike: nothing more is fetched and no
  // exception leaves.
  if (!health || !health->success()) {
    LOG_ERROR("❌ Synchronizer is not responding");
    co_return;
  }
  LOG_INFO("✅ Synchronizer is healthy");

  // From here on, a failed fetch propagates as platform::Error out of the coroutine.
  Json status = co_await fetch_json(client, base + "/status", request_timeout);
  print(status_section(status));

  Json sessions = co_await fetch_json_array(client, base + "/sessions", request_timeout);
  print(sessions_section(sessions));

  Json validators = co_await fetch_json_array(client, base + "/validators", request_timeout);
  print(validators_section(validators));
}

}  // namespace synchronizer_node
