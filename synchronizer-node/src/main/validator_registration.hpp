// Direct registration with the validator URLs of the command line, and the heartbeat that keeps
// telling those validators the node is alive.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "synchronizer_node/node/node.hpp"

namespace synchronizer_node {

// Time limit of each registration, heartbeat and re-registration request, connection to last
// body byte: a validator that accepts the connection and never answers must not hold start-up
// or the heartbeat pass for ever.
inline constexpr std::chrono::milliseconds kValidatorRequestTimeout{30'000};
inline constexpr std::chrono::milliseconds kValidatorHeartbeatInterval{60'000};

// The URL with every trailing "/" removed; request paths are appended to it.
std::string_view validator_base_url(std::string_view url);

// An answer body as text, decoded by the charset its Content-Type names (UTF-8 when it names
// none or one we do not know); undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// Logs "Registering directly with {} validator(s)", then POSTs the registration document to
// base + "/synchronizers/register" for each URL in order, one at a time, holding `info`'s
// shared lock for the whole pass. Each validator that answers 2xx gets a link under the URL as
// typed (its message channel's receiving end dropped at once, no task). Afterwards, with at
// least one link, sets the status Connected and logs "Status -> Connected ({} direct
// validator(s))". Every outcome is logged; it never fails and sends no node event. Validator
// URLs are logged with their user information masked.
boost::asio::awaitable<void> register_with_validators(
    std::shared_ptr<node::SynchronizerNode> node, std::vector<std::string> validator_urls,
    std::string synchronizer_id, std::string public_endpoint, std::string region,
    std::chrono::milliseconds request_timeout = kValidatorRequestTimeout);

// Runs for ever: at once and then every `period` (missed beats are caught up back to back),
// POSTs the heartbeat to base + "/synchronizers/heartbeat" for each URL in order. A refusal
// whose body contains "not registered" is answered with a re-registration. Touches no node
// state. `period` and `request_timeout` differ from the defaults only in tests.
boost::asio::awaitable<void> validator_heartbeat_task(
    std::vector<std::string> validator_urls, std::string synchronizer_id, std::string peer_id,
    std::string public_endpoint, std::string region,
    std::chrono::milliseconds period = kValidatorHeartbeatInterval,
    std::chrono::milliseconds request_timeout = kValidatorRequestTimeout);

}  // namespace synchronizer_node
