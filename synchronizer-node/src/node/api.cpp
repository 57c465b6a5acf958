/*
 * Builds the node's HTTP API on platform::Router: api_router maps each method and path to a
 * handler, and start_api_server binds the address and serves those routes. The handlers that
 * describe the node await info's read guard and also read the sessions and validator_links maps.
 * get_sessions and get_validators are plain functions whose responses ready wraps in an already
 * finished coroutine. Every URL placed in a response passes through mask_url_userinfo. The
 * snapshot handlers forward to SnapshotStore and turn its PutOutcome and Blob into status codes.
 */
#include "synchronizer_node/node/api.hpp"

#include "platform/socket_address.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/http_cors.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"
#include "platform/url.hpp"
#include "synchronizer_node/node/snapshot_store.hpp"

namespace synchronizer_node::node {

namespace {

namespace http = boost::beast::http;
using platform::Json;
using platform::Response;

// Takes the vector by value and masks it in place, leaving the caller's list untouched.
std::vector<std::string> masked(std::vector<std::string> urls) {
  for (std::string& url : urls) url = platform::mask_url_userinfo(url);
  return urls;
}

Response json_answer(const Json& document) { return Response::json(platform::write_json(document)); }

// A Prometheus label value: backslash, double quote and line feed escaped, nothing else.
// Handlers are plain functions that hand back the coroutine of the work, so no coroutine frame
// ever refers to a handler object.
boost::asio::awaitable<Response> ready(Response response) { co_return response; }

// Appends in place. Used for the id and region labels: a region eu"1 is written as eu\"1.
void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

}  // namespace

boost::asio::awaitable<Response> health_check(std::shared_ptr<SynchronizerNode> node) {
  const auto info = co_await node->info.read();
  // version is the compile-time kProgramVersion.
  co_return json_answer(Json{{"status", "ok"},
                             {"synchronizer_id", info->synchronizer_id},
                             {"version", kProgramVersion}});
}

boost::asio::awaitable<Response> get_status(std::shared_ptr<SynchronizerNode> node) {
  const auto info = co_await node->info.read();
  const std::size_t active_sessions = node->sessions.size();
  co_return json_answer(Json{{"active_sessions", active_sessions},
                             {"capabilities", to_json(info->capabilities)},
                             {"connected_validators", masked(node->get_connected_validators())},
                             {"region", info->region},
                             {"status", to_string(info->status)},
                             {"synchronizer_id", info->synchronizer_id}});
}

boost::asio::awaitable<Response> get_self(std::shared_ptr<SynchronizerNode> node) {
  const auto info = co_await node->info.read();
  const std::size_t active_sessions = node->sessions.size();
  // Unlike get_status, it names the id sync_id, adds endpoints, peer_id and last_heartbeat as RFC
  // 3339 text, and leaves out the validator list.
  co_return json_answer(Json{{"active_sessions", active_sessions},
                             {"capabilities", to_json(info->capabilities)},
                             {"endpoints", info->endpoints},
                             {"last_heartbeat", platform::format_rfc3339(info->last_heartbeat)},
                             {"peer_id", info->peer_id},
                             {"region", info->region},
                             {"status", to_string(info->status)},
                             {"sync_id", info->synchronizer_id}});
}

Response get_sessions(const SynchronizerNode& node) {
  Json sessions = Json::array();
  // The map key is ignored and the session's own session_id is written; validator_id is masked
  // because it can hold a URL.
  node.sessions.for_each([&](const platform::Uuid&, const SessionState& session) {
    sessions.push_back(Json{{"bytes_transferred", session.bytes_transferred},
                            {"coder_id", session.coder_id},
                            {"session_id", session.session_id.to_string()},
                            {"started_at", platform::format_rfc3339(session.started_at)},
                            {"validator_id", platform::mask_url_userinfo(session.validator_id)}});
  });
  return json_answer(sessions);
}

Response get_validators(const SynchronizerNode& node) {
  Json links = Json::array();
  // Both endpoint and validator_id are masked; for a direct link they are the same URL.
  node.validator_links.for_each([&](const std::string&, const ValidatorConnection& link) {
    links.push_back(Json{{"connected_at", platform::format_rfc3339(link.connected_at)},
                         {"endpoint", platform::mask_url_userinfo(link.endpoint)},
                         {"status", to_string(link.status)},
                         {"validator_id", platform::mask_url_userinfo(link.validator_id)}});
  });
  return json_answer(links);
}

boost::asio::awaitable<Response> get_metrics(std::shared_ptr<SynchronizerNode> node) {
  const auto info = co_await node->info.read();
  const std::size_t active_sessions = node->sessions.size();
  // Only the size of the connected list is used here.
  const std::size_t connected = node->get_connected_validators().size();
  // Four gauges with HELP and TYPE lines, then synchronizer_info with the value 1, which has no
  // HELP or TYPE line of its own.
  std::string text = fmt::format(
      "# HELP synchronizer_sessions_active Active sessions\n"
      "# TYPE synchronizer_sessions_active gauge\n"
      "synchronizer_sessions_active {}\n"
      "# HELP synchronizer_validators_connected Connected validators\n"
      "# TYPE synchronizer_validators_connected gauge\n"
      "synchronizer_validators_connected {}\n"
      "# HELP synchronizer_max_sessions Maximum sessions capacity\n"
      "# TYPE synchronizer_max_sessions gauge\n"
      "synchronizer_max_sessions {}\n"
      "# HELP synchronizer_storage_gb Storage capacity in GB\n"
      "# TYPE synchronizer_storage_gb gauge\n"
      "synchronizer_storage_gb {}\n",
      active_sessions, connected, info->capabilities.max_sessions,
      info->capabilities.storage_gb);
  // The label values are escaped; the gauge values above are plain numbers and need no escaping.
  text += "synchronizer_info{id=\"";
  append_label_value(text, info->synchronizer_id);
  text += "\",region=\"";
  append_label_value(text, info->region);
  text += "\"} 1\n";
  co_return Response::text(http::status::ok, std::move(text));
}

boost::asio::awaitable<Response> put_snapshot(std::shared_ptr<SnapshotStore> store,
                                              std::string key, std::string body) {
  // The body is moved into a shared immutable string, which the store may keep after this call.
  const PutOutcome outcome =
      co_await store->save(key, std::make_shared<const std::string>(std::move(body)));
  switch (outcome) {
    case PutOutcome::Stored:
      // The key echoed back is the decoded capture.
      co_return Response::text(http::status::ok, std::move(key));
    case PutOutcome::WriteFailed:
      co_return Response::text(http::status::internal_server_error,
                               "Snapshot file could not be written");
    // Refused breaks out to the 400 answer below, as does any value outside the three cases.
    case PutOutcome::Refused:
      break;
  }
  co_return Response::text(http::status::bad_request, "Invalid snapshot key");
}

boost::asio::awaitable<Response> get_snapshot(std::shared_ptr<SnapshotStore> store, std::string key) {
  Blob blob = co_await store->load(std::move(key));
  // A null Blob means nothing is stored under the key.
  if (!blob) co_return Response::empty(http::status::not_found);
  Response response;
  response.content_type = "application/octet-stream";
  response.body = std::move(blob);
  co_return response;
}

platform::Router api_router(std::shared_ptr<SynchronizerNode> node,
                            std::shared_ptr<SnapshotStore> store) {
  using platform::Request;
  using Answer = boost::asio::awaitable<Response>;
  platform::Router router;
  // Each lambda captures its shared pointer by value, so the node and the store live as long as
  // the router; only the snapshot routes use the request.
  router
      .route(http::verb::get, "/health",
             [node](Request) -> Answer { return health_check(node); })
      .route(http::verb::get, "/status", [node](Request) -> Answer { return get_status(node); })
      .route(http::verb::get, "/synchronizers/self",
             [node](Request) -> Answer { return get_self(node); })
      .route(http::verb::get, "/sessions",
             [node](Request) -> Answer { return ready(get_sessions(*node)); })
      .route(http::verb::get, "/validators",
             [node](Request) -> Answer { return ready(get_validators(*node)); })
      .route(http::verb::get, "/metrics", [node](Request) -> Answer { return get_metrics(node); })
      .route(http::verb::put, "/snapshots/*path",
             [store](Request request) -> Answer {
               return put_snapshot(store, std::move(request.capture), std::move(request.body));
             })
      .route(http::verb::get, "/snapshots/*path",
             [store](Request request) -> Answer {
               return get_snapshot(store, std::move(request.capture));
             })
      // The empty key, which the wildcard cannot capture: refused like any key naming no file.
      .route(http::verb::put, "/snapshots/",
             [store](Request request) -> Answer {
               return put_snapshot(store, "", std::move(request.body));
             })
      .route(http::verb::get, "/snapshots/",
             [store](Request) -> Answer { return get_snapshot(store, ""); })
      .layer(platform::PermissiveCors{});
  return router;
}

boost::asio::awaitable<void> start_api_server(boost::asio::ip::tcp::endpoint address,
                                              std::shared_ptr<SynchronizerNode> node,
                                              std::shared_ptr<SnapshotStore> store) {
  platform::HttpServer server =
      platform::HttpServer::bind(address, api_router(std::move(node), std::move(store)));
  LOG_INFO("Synchronizer API listening on {}", platform::socket_address_text(address));
  co_await server.serve();
}

}  // namespace synchronizer_node::node
