// The gateway path of a node started without validator URLs: one registration with the
// discovery gateway and, once it is accepted, the gateway heartbeat and a check every 30 s that
// pairs the node with every acceptable validator of the gateway's list.
//
// Pairing is bookkeeping: a pending-connection entry, a validator link with its message channel
// and task, the status Connected and the node events. Nothing here opens a connection to a
// validator or sends on a link.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "networking/discovery_client.hpp"
#include "platform/json.hpp"
#include "synchronizer_node/node/node.hpp"

namespace synchronizer_node::node {

inline constexpr std::chrono::milliseconds kValidatorCheckInterval{30'000};

// Success, or the failure's message as the check loop logs it.
using PairingResult = boost::system::result<void, std::string>;

// What the node tells the gateway: its capabilities, endpoint list, metadata (max_sessions,
// synchronizer_id), node_type "synchronizer", peer id, public key (32 numbers) and region.
platform::Json registration_document(const SynchronizerInfo& info);

// One attempt, never retried. On success logs "Registered with discovery gateway", starts the
// heartbeat and the check task, and logs "Waiting for validator connections..."; on failure
// logs that the node goes on standalone. `check_interval` differs from the default only in
// tests.
boost::asio::awaitable<void> discovery_registration_task(
    std::shared_ptr<SynchronizerNode> node,
    std::chrono::milliseconds check_interval = kValidatorCheckInterval);

// Builds the document under `info`'s shared lock and registers it under the gateway client's
// exclusive lock. When the gateway accepts: status WaitingForValidator, the Registered event,
// "Synchronizer registered with discovery gateway". The client's error comes back unchanged.
boost::asio::awaitable<PairingResult> register_with_discovery(SynchronizerNode& node);

// Starts the gateway heartbeat (first beat at once) and, untracked, validator_check_task.
boost::asio::awaitable<void> start_waiting_for_validators(
    std::shared_ptr<SynchronizerNode> node,
    std::chrono::milliseconds check_interval = kValidatorCheckInterval);

// Runs check_for_validators at once and then every `check_interval` (a pass that overruns is
// followed by the due one at once), logging each failed pass. Never ends.
boost::asio::awaitable<void> validator_check_task(std::shared_ptr<SynchronizerNode> node,
                                                  std::chrono::milliseconds check_interval);

// One pass: fetches the gateway's list under the client's shared lock and pairs with every
// validator should_connect_to_validator accepts, in the gateway's order. The first failed
// pairing ends the pass with its error; validators paired before it stay paired.
boost::asio::awaitable<PairingResult> check_for_validators(std::shared_ptr<SynchronizerNode> node);

// False when the validator is already linked or the node's session count has reached
// max_sessions; otherwise true for the node's own region (exact bytes) and, for another
// region, for a score above 0.8.
boost::asio::awaitable<bool> should_connect_to_validator(SynchronizerNode& node,
                                                         networking::ValidatorEndpoint validator);

// Records the pending connection under a fresh id, sends ValidatorAssigned and links the
// validator. Fails with "No endpoints for validator", recording nothing, when it has none.
boost::asio::awaitable<PairingResult> initiate_validator_connection(
    std::shared_ptr<SynchronizerNode> node, networking::ValidatorEndpoint validator);

// Links a validator with at least one endpoint: the link under its peer id with a message
// channel of 1000, the status Connected (whatever it was), ValidatorConnected, and the link's
// validator_message_task. Writes no log line.
boost::asio::awaitable<void> connect_to_validator(std::shared_ptr<SynchronizerNode> node,
                                                  networking::ValidatorEndpoint validator);

}  // namespace synchronizer_node::node
