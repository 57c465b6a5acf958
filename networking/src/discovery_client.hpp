// The node's side of the discovery gateway: registration, the periodic heartbeat and the list
// of validators to pair with.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "platform/json.hpp"
#include "platform/rfc3339.hpp"

namespace platform {
class HttpClient;
}

namespace networking {

inline constexpr std::string_view kLogTarget = "networking::discovery_client";

// The network's public gateway.
inline constexpr std::string_view kDefaultGatewayUrl = "https://discovery.brenvoskel.network";

struct DiscoveryConfig {
  // Sent as "max" with the validator list request when present.
  std::optional<std::uint64_t> max_validators = 50;
  // Every request URL is this text followed by the path, nothing added or removed between.
  std::string gateway_url = std::string(kDefaultGatewayUrl);
  // Sent as "regions" (joined with ",") when not empty.
  std::vector<std::string> region_filter;
  // Period of the gateway heartbeat; greater than zero.
  std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(120);
  // Carried for a periodic list refresh; nothing reads it.
  std::chrono::milliseconds refresh_interval = std::chrono::seconds(600);
};

// Reads the settings from their JSON form: an object with every key required,
// "max_validators" (unsigned integer or null), "gateway_url" (string), "region_filter" (array
// of strings), "heartbeat_interval_secs" (unsigned integer, at least 1) and
// "refresh_interval_secs" (unsigned integer). Other keys are ignored. On failure returns nothing
// and sets `error`.
std::optional<DiscoveryConfig> discovery_config_from_json(const platform::Json& value,
                                                          std::string& error);

// One validator of the gateway's list.
struct ValidatorEndpoint {
  std::string peer_id;
  std::vector<std::string> endpoints;
  std::string region;
  double score = 0.0;

  friend bool operator==(const ValidatorEndpoint&, const ValidatorEndpoint&) = default;
};

// The gateway's answer to the validator list request.
struct DiscoveryResponse {
  std::vector<ValidatorEndpoint> validators;
  std::map<std::string, std::vector<std::string>> regions;
  platform::UtcTime last_updated;
  std::uint64_t total_validators = 0;
};

// Both records are read strictly: every key is required ("peer_id", "endpoints", "region",
// "score"; "validators", "regions", "last_updated", "total_validators"), a key given twice or a
// value of the wrong type refuses the whole text, "last_updated" must be an RFC 3339 date-time
// and "total_validators" a non-negative integer without fraction or exponent. Keys the records
// do not name are ignored. Each record may also come as an array of its values in that order.
// On failure these return nothing and set `error`.
std::optional<ValidatorEndpoint> validator_endpoint_from_json(const platform::Json& value,
                                                              std::string& error);
std::optional<DiscoveryResponse> discovery_response_from_json(const platform::Json& value,
                                                              std::string& error);
std::optional<DiscoveryResponse> parse_discovery_response(std::string_view body,
                                                          std::string& error);

// A failed gateway request, with the text the caller logs.
struct DiscoveryError {
  std::string message;
};

template <typename T>
using DiscoveryResult = boost::system::result<T, DiscoveryError>;

// DiscoveryResult::value() on an error throws platform::Error with the message.
[[noreturn]] void throw_exception_from_error(const DiscoveryError& error,
                                             const boost::source_location& location);

// One per node, behind the node's reader-writer lock: register_ needs exclusive access,
// fetch_validators shared access (they are non-const and const accordingly). A copy copies
// the settings, the peer id and the registration and shares the HTTP client, which any number
// of tasks may use at once.
class DiscoveryClient {
 public:
  // Time limit of each whole request: connection, sending and reading the answer.
  static constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);

  // `request_timeout` is kRequestTimeout outside tests.
  DiscoveryClient(DiscoveryConfig config, std::string peer_id,
                  std::chrono::milliseconds request_timeout = kRequestTimeout);

  const DiscoveryConfig& config() const noexcept { return config_; }
  const std::string& peer_id() const noexcept { return peer_id_; }
  // The last registration document the gateway accepted.
  const std::optional<platform::Json>& registration() const noexcept { return registration_; }

  // POSTs `document` to gateway_url + "/api/v1/validators/register". A 2xx answer keeps the
  // document as the registration; any other status, or no answer, is an error and leaves the
  // registration as it was. The answer body is not read.
  boost::asio::awaitable<DiscoveryResult<void>> register_(platform::Json document);

  // Starts one more untracked heartbeat task on the runtime's workers: a body-less POST to
  // gateway_url + "/validators/heartbeat?peer_id=" + peer id at once and then every
  // heartbeat_interval, until the process ends. Each outcome is logged; none stops it.
  void start_heartbeat() const;

  // GETs gateway_url + "/validators", with "?regions=a,b&max=N" from the settings (values
  // inserted as they are), and returns the validators of the answer in the gateway's order.
  boost::asio::awaitable<DiscoveryResult<std::vector<ValidatorEndpoint>>> fetch_validators()
      const;

 private:
  DiscoveryConfig config_;
  std::string peer_id_;
  std::optional<platform::Json> registration_;
  std::shared_ptr<platform::HttpClient> http_client_;
  std::chrono::milliseconds request_timeout_;
};

}  // namespace networking
