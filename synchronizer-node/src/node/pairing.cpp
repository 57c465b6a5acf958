/*
 * Registers the node with the discovery gateway, then pairs it with validators. After registration
 * the heartbeat starts, and a periodic task fetches validators and filters them. For each accepted
 * one it records a pending pairing, creates a link with a message channel and spawns the task that
 * drains it. Status moves from Registering to WaitingForValidator on registration and to Connected
 * on each link.
 */
#include "synchronizer_node/node/pairing.hpp"

#include <utility>
#include <vector>

#include "platform/interval_timer.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/uuid.hpp"

namespace synchronizer_node::node {

namespace {

// Candidates from another region need a score above this.
constexpr double kMinForeignScore = 0.8;

}  // namespace

// Adds a node_type of "synchronizer" and a metadata object repeating max_sessions and the
// synchronizer id; status and last_heartbeat are not sent.
platform::Json registration_document(const SynchronizerInfo& info) {
  return platform::Json{
      {"capabilities", to_json(info.capabilities)},
      {"endpoints", info.endpoints},
      {"metadata",
       {{"max_sessions", info.capabilities.max_sessions},
        {"synchronizer_id", info.synchronizer_id}}},
      {"node_type", "synchronizer"},
      {"peer_id", info.peer_id},
      {"public_key", info.public_key},
      {"region", info.region}};
}

boost::asio::awaitable<void> discovery_registration_task(std::shared_ptr<SynchronizerNode> node,
                                                         std::chrono::milliseconds check_interval) {
  const PairingResult registered = co_await register_with_discovery(*node);
  // On failure no heartbeat or validator check starts, and the status stays Registering.
  if (!registered) {
    LOG_ERROR(
        "Discovery registration failed ({}). Continuing in standalone mode so local APIs stay "
        "available.",
        registered.error());
    co_return;
  }
  LOG_INFO("Registered with discovery gateway");
  co_await start_waiting_for_validators(node, check_interval);
  LOG_INFO("Waiting for validator connections...");
}

boost::asio::awaitable<PairingResult> register_with_discovery(SynchronizerNode& node) {
  platform::Json document;
  {
    auto info = co_await node.info.read();
    document = registration_document(*info);
  }
  networking::DiscoveryResult<void> registered;
  {
    // The exclusive client lock is held across the whole register_ call, so fetches wait for it.
    auto client = co_await node.discovery_client.write();
    registered = co_await client->register_(std::move(document));
  }
  if (!registered) {
    co_return PairingResult(boost::system::in_place_error, registered.error().message);
  }
  {
    // The status changes only after the gateway has accepted the document.
    auto info = co_await node.info.write();
    info->status = SynchronizerStatus::WaitingForValidator;
  }
  node.events.send(SynchronizerEvent{SynchronizerEvent::Registered{}});
  LOG_INFO("Synchronizer registered with discovery gateway");
  co_return PairingResult{};
}

boost::asio::awaitable<void> start_waiting_for_validators(
    std::shared_ptr<SynchronizerNode> node, std::chrono::milliseconds check_interval) {
  LOG_INFO("Starting to wait for validator connections...");
  {
    auto client = co_await node->discovery_client.write();
    client->start_heartbeat();
  }
  // Spawned, not awaited, so this returns once the heartbeat has started.
  platform::spawn(validator_check_task(std::move(node), check_interval));
}

boost::asio::awaitable<void> validator_check_task(std::shared_ptr<SynchronizerNode> node,
                                                  std::chrono::milliseconds check_interval) {
  platform::IntervalTimer timer(co_await boost::asio::this_coro::executor, check_interval);
  for (;;) {
    co_await timer.tick();
    // A failed round is logged and the next tick tries again; the task never ends.
    const PairingResult checked = co_await check_for_validators(node);
    if (!checked) LOG_ERROR("Failed to check for validators: {}", checked.error());
  }
}

boost::asio::awaitable<PairingResult> check_for_validators(std::shared_ptr<SynchronizerNode> node) {
  networking::DiscoveryResult<std::vector<networking::ValidatorEndpoint>> fetched;
  {
    auto client = co_await node->discovery_client.read();
    fetched = co_await client->fetch_validators();
  }
  if (!fetched) co_return PairingResult(boost::system::in_place_error, fetched.error().message);
  LOG_INFO("Found {} validators in the network", fetched->size());
  for (networking::ValidatorEndpoint& validator : *fetched) {
    const bool wanted = co_await should_connect_to_validator(*node, validator);
    if (!wanted) continue;
    const PairingResult paired = co_await initiate_validator_connection(node, std::move(validator));
    // The first pairing failure ends the round, and the rest of the list waits for the next tick.
    if (!paired) co_return paired;
  }
  co_return PairingResult{};
}

boost::asio::awaitable<bool> should_connect_to_validator(SynchronizerNode& node,
                                                         networking::ValidatorEndpoint validator) {
  // Links are never removed, so a validator that was linked once is never paired again.
  const bool linked = node.validator_links.with_shared(validator.peer_id, [](const auto&) {});
  if (linked) co_return false;
  const std::size_t sessions = node.sessions.size();
  auto info = co_await node.info.read();
  // With max_sessions 100, a node holding 100 validator-announced sessions takes no new validator.
  if (sessions >= info->capabilities.max_sessions) co_return false;
  if (validator.region == info->region) co_return true;
  // Same-region validators pass whatever their score. Others need strictly more than 0.8, so
  // exactly 0.8 is refused.
  co_return validator.score > kMinForeignScore;
}

boost::asio::awaitable<PairingResult> initiate_validator_connection(
    std::shared_ptr<SynchronizerNode> node, networking::ValidatorEndpoint validator) {
  LOG_INFO("Initiating connection to validator: {}", validator.peer_id);
  const platform::Uuid connection_id = platform::Uuid::random_v4();
  // Checked before anything is recorded; connect_to_validator relies on endpoints.front()
  // existing.
  if (validator.endpoints.empty()) {
    co_return PairingResult(boost::system::in_place_error, "No endpoints for validator");
  }
  node->pending_connections.insert_or_assign(
      connection_id,
      PendingConnection{validator.peer_id, validator.endpoints.front(),
                        ConnectionStatus{ConnectionStatus::Pending{}},
                        std::chrono::system_clock::now()});
  node->events.send(SynchronizerEvent{
      SynchronizerEvent::ValidatorAssigned{validator.peer_id, validator.endpoints.front()}});
  co_await connect_to_validator(std::move(node), std::move(validator));
  co_return PairingResult{};
}

boost::asio::awaitable<void> connect_to_validator(std::shared_ptr<SynchronizerNode> node,
                                                  networking::ValidatorEndpoint validator) {
  auto channel = platform::make_channel<networking::SessionMessage>(kLinkChannelCapacity);
  // Replaces any earlier link of this peer, dropping its sender. The link is marked Connected as
  // soon as it is recorded.
  node->validator_links.insert_or_assign(
      validator.peer_id,
      ValidatorConnection{validator.peer_id, validator.endpoints.front(),
                          ConnectionStatus{ConnectionStatus::Connected{}}, std::move(channel.first),
                          std::chrono::system_clock::now()});
  {
    auto info = co_await node->info.write();
    info->status = SynchronizerStatus::Connected;
  }
  node->events.send(
      SynchronizerEvent{SynchronizerEvent::ValidatorConnected{validator.peer_id}});
  // The receiver half goes to the spawned task, which ends once this link's sender is gone and the
  // queue is drained.
  platform::spawn(validator_message_task(node, std::move(channel.second), validator.peer_id));
}

}  // namespace synchronizer_node::node
