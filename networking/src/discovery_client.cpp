#include "networking/discovery_client.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/json_record.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/interval_timer.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/url.hpp"

namespace networking {

namespace {

using platform::Json;

constexpr std::string_view kEndpointRecord = "ValidatorEndpoint";
constexpr std::array<std::string_view, 4> kEndpointKeys = {"peer_id", "endpoints", "region",
                                                           "score"};
constexpr std::string_view kResponseRecord = "DiscoveryResponse";
constexpr std::array<std::string_view, 4> kResponseKeys = {"validators", "regions",
                                                           "last_updated", "total_validators"};
constexpr std::string_view kDiscoveryConfigRecord = "DiscoveryConfig";
constexpr std::array<std::string_view, 5> kDiscoveryConfigKeys = {
    "max_validators", "gateway_url", "region_filter", "heartbeat_interval_secs",
    "refresh_interval_secs"};

// Whole seconds as settings give them; the clamp keeps the millisecond count from wrapping.
std::chrono::milliseconds seconds_setting(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)));
}

boost::asio::awaitable<void> gateway_heartbeat_task(
    std::string gateway_url, std::string peer_id, std::shared_ptr<platform::HttpClient> http,
    std::chrono::milliseconds period, platform::IntervalTimer::Clock::time_point first,
    std::chrono::milliseconds request_timeout) {
  // The peer id goes in as it is: it is our own "sync-<uuid>", which needs no escaping.
  const std::string url = gateway_url + "/validators/heartbeat?peer_id=" + peer_id;
  platform::IntervalTimer timer(co_await boost::asio::this_coro::executor, period, first);
  for (;;) {
    co_await timer.tick();
    auto answer = co_await http->request(platform::HttpMethod::post, url, {}, {},
                                         request_timeout);
    if (!answer) {
      LOG_ERROR("Failed to send heartbeat: {}", platform::mask_url_userinfo(answer.error().message));
    } else if (answer->success()) {
      LOG_DEBUG("Heartbeat sent successfully");
    } else {
      LOG_WARN("Heartbeat failed: HTTP {}", platform::format_status(answer->status));
    }
  }
}

}  // namespace

std::optional<DiscoveryConfig> discovery_config_from_json(const Json& value, std::string& error) {
  const auto found = platform::json_record::fields(value, kDiscoveryConfigRecord, kDiscoveryConfigKeys, error);
  if (!found) return std::nullopt;
  const auto& f = *found;
  DiscoveryConfig config;
  if (f[0]->is_null()) {
    config.max_validators.reset();
  } else if (auto max = platform::json_record::unsigned_integer(*f[0], kDiscoveryConfigRecord, kDiscoveryConfigKeys[0], error)) {
    config.max_validators = *max;
  } else {
    return std::nullopt;
  }
  auto url = platform::json_record::text(*f[1], kDiscoveryConfigRecord, kDiscoveryConfigKeys[1], error);
  auto regions = url ? platform::json_record::texts(*f[2], kDiscoveryConfigRecord, kDiscoveryConfigKeys[2], error)
                     : std::nullopt;
  auto heartbeat = regions ? platform::json_record::unsigned_integer(*f[3], kDiscoveryConfigRecord, kDiscoveryConfigKeys[3], error)
                           : std::nullopt;
  auto refresh = heartbeat ? platform::json_record::unsigned_integer(*f[4], kDiscoveryConfigRecord, kDiscoveryConfigKeys[4], error)
                           : std::nullopt;
  if (!refresh) return std::nullopt;
  if (*heartbeat == 0) {
    error = "DiscoveryConfig: \"heartbeat_interval_secs\" must be at least 1";
    return std::nullopt;
  }
  config.gateway_url = std::move(*url);
  config.region_filter = std::move(*regions);
  config.heartbeat_interval = seconds_setting(*heartbeat);
  config.refresh_interval = seconds_setting(*refresh);
  return config;
}

std::optional<ValidatorEndpoint> validator_endpoint_from_json(const Json& value,
                                                              std::string& error) {
  const auto found = platform::json_record::fields(value, kEndpointRecord, kEndpointKeys, error);
  if (!found) return std::nullopt;
  const auto& f = *found;
  auto peer_id = platform::json_record::text(*f[0], kEndpointRecord, kEndpointKeys[0], error);
  auto endpoints = peer_id ? platform::json_record::texts(*f[1], kEndpointRecord, kEndpointKeys[1], error)
                           : std::nullopt;
  auto region = endpoints ? platform::json_record::text(*f[2], kEndpointRecord, kEndpointKeys[2], error)
                          : std::nullopt;
  auto score = region ? platform::json_record::number(*f[3], kEndpointRecord, kEndpointKeys[3], error)
                      : std::nullopt;
  if (!score) return std::nullopt;
  return ValidatorEndpoint{std::move(*peer_id), std::move(*endpoints), std::move(*region), *score};
}

std::optional<DiscoveryResponse> discovery_response_from_json(const Json& value,
                                                              std::string& error) {
  const auto found = platform::json_record::fields(value, kResponseRecord, kResponseKeys, error);
  if (!found) return std::nullopt;
  const auto& f = *found;
  DiscoveryResponse response;

  if (!f[0]->is_array()) {
    error = "DiscoveryResponse: \"validators\" must be an array";
    return std::nullopt;
  }
  response.validators.reserve(f[0]->size());
  for (const auto& item : *f[0]) {
    auto endpoint = validator_endpoint_from_json(item, error);
    if (!endpoint) return std::nullopt;
    response.validators.push_back(std::move(*endpoint));
  }

  if (!f[1]->is_object()) {
    error = "DiscoveryResponse: \"regions\" must be an object";
    return std::nullopt;
  }
  for (const auto& [name, members] : f[1]->items()) {
    auto list = platform::json_record::texts(members, kResponseRecord, "regions." + name, error);
    if (!list) return std::nullopt;
    response.regions.emplace(name, std::move(*list));
  }

  const std::optional<platform::UtcTime> updated =
      f[2]->is_string() ? platform::parse_rfc3339(f[2]->get_ref<const std::string&>())
                        : std::nullopt;
  if (!updated) {
    error = "DiscoveryResponse: \"last_updated\" must be an RFC 3339 date-time";
    return std::nullopt;
  }
  response.last_updated = *updated;

  auto total = platform::json_record::unsigned_integer(*f[3], kResponseRecord, kResponseKeys[3], error);
  if (!total) return std::nullopt;
  response.total_validators = *total;
  return response;
}

std::optional<DiscoveryResponse> parse_discovery_response(std::string_view body,
                                                          std::string& error) {
  auto parsed = platform::parse_json_with_error(body, {.reject_duplicate_keys = true});
  if (!parsed.value) {
    error = std::move(parsed.error);
    return std::nullopt;
  }
  return discovery_response_from_json(*parsed.value, error);
}

void throw_exception_from_error(const DiscoveryError& error, const boost::source_location&) {
  throw platform::Error(error.message);
}

DiscoveryClient::DiscoveryClient(DiscoveryConfig config, std::string peer_id,
                                 std::chrono::milliseconds request_timeout)
    : config_(std::move(config)),
      peer_id_(std::move(peer_id)),
      http_client_(std::make_shared<platform::HttpClient>()),
      request_timeout_(request_timeout) {}

boost::asio::awaitable<DiscoveryResult<void>> DiscoveryClient::register_(Json document) {
  const std::string url = config_.gateway_url + "/api/v1/validators/register";
  LOG_INFO("Registering with discovery gateway at {}", platform::mask_url_userinfo(url));
  auto answer = co_await http_client_->post_json(url, platform::write_json(document),
                                                 request_timeout_);
  if (!answer) co_return DiscoveryError{platform::mask_url_userinfo(answer.error().message)};
  if (!answer->success()) {
    co_return DiscoveryError{fmt::format("Failed to register with discovery gateway: HTTP {}",
                                         platform::format_status(answer->status))};
  }
  registration_ = std::move(document);
  LOG_INFO("Successfully registered with discovery gateway");
  co_return boost::system::result<void, DiscoveryError>{};
}

void DiscoveryClient::start_heartbeat() const {
  platform::spawn(gateway_heartbeat_task(config_.gateway_url, peer_id_, http_client_,
                                         config_.heartbeat_interval,
                                         platform::IntervalTimer::Clock::now(), request_timeout_));
}

boost::asio::awaitable<DiscoveryResult<std::vector<ValidatorEndpoint>>>
DiscoveryClient::fetch_validators() const {
  std::string url = config_.gateway_url + "/validators";
  std::vector<std::string> query;
  if (!config_.region_filter.empty()) {
    query.push_back("regions=" + fmt::format("{}", fmt::join(config_.region_filter, ",")));
  }
  if (config_.max_validators) query.push_back(fmt::format("max={}", *config_.max_validators));
  if (!query.empty()) url += fmt::format("?{}", fmt::join(query, "&"));

  LOG_DEBUG("Fetching validators from {}", platform::mask_url_userinfo(url));
  auto answer = co_await http_client_->request(platform::HttpMethod::get, url, {}, {},
                                               request_timeout_);
  if (!answer) co_return DiscoveryError{platform::mask_url_userinfo(answer.error().message)};
  if (!answer->success()) {
    co_return DiscoveryError{fmt::format("Failed to fetch validators: HTTP {}",
                                         platform::format_status(answer->status))};
  }
  std::string reason;
  auto response = parse_discovery_response(answer->body, reason);
  if (!response) {
    co_return DiscoveryError{fmt::format("error decoding response body for url ({}): {}",
                                         platform::mask_url_userinfo(url), reason)};
  }
  LOG_INFO("Fetched {} validators from discovery gateway (total: {})",
           response->validators.size(), response->total_validators);
  co_return std::move(response->validators);
}

}  // namespace networking
