/*
 * Runs the start subcommand. It derives the identity, region, capability override and addresses
 * from StartArgs, creates the node, and registers it either with the listed validators or through
 * discovery. It then starts the client transports, publishes the endpoints and spawns the
 * background tasks. The order matters: the override is written before any task shares the node,
 * endpoints are published only once the transports have started, and the API server is awaited
 * last, so the coroutine stays there while the node runs. A step that throws aborts start-up
 * before any later service exists.
 */
#include "synchronizer_node/main/start.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "synchronizer_node/main/event_logger.hpp"
#include "synchronizer_node/main/heap.hpp"
#include "synchronizer_node/main/log_target.hpp"
#include "synchronizer_node/main/start_derive.hpp"
#include "synchronizer_node/main/validator_registration.hpp"
#include "synchronizer_node/node/api.hpp"
#include "synchronizer_node/node/node.hpp"
#include "synchronizer_node/node/pairing.hpp"
#include "synchronizer_node/node/snapshot_store.hpp"
#include "synchronizer_node/transport_server/server.hpp"

namespace synchronizer_node {
namespace {

namespace ip = boost::asio::ip;

boost::asio::awaitable<void> apply_capability_override(node::SynchronizerNode& node,
                                                       const CapabilityOverride& override) {
  // The write guard is held until the coroutine returns, so the three fields change together.
  auto info = co_await node.info.write();
  node::SynchronizerCapabilities& capabilities = info->capabilities;
  // Only the fields the override sets replace the node's existing values.
  if (override.max_sessions) capabilities.max_sessions = *override.max_sessions;
  if (override.storage_gb) capabilities.storage_gb = *override.storage_gb;
  if (override.bandwidth_mbps) capabilities.bandwidth_mbps = *override.bandwidth_mbps;
}

}  // namespace

boost::asio::awaitable<void> start_synchronizer(StartArgs args) {
  // Done first, before the node and its buffers are allocated.
  limit_heap_retention();
  const std::string synchronizer_id = derive_synchronizer_id(args.id);
  const std::string region = derive_region(args.region);
  const CapabilityOverride capabilities =
      args.capabilities ? parse_capability_override(*args.capabilities) : CapabilityOverride{};

  // If the directory cannot be created, start-up fails here, before the node or any listener
  // exists.
  create_storage_directory(args.storage_dir);
  LOG_INFO("Storage directory: {}", args.storage_dir);
  LOG_INFO("Starting synchronizer node: id={}, region={}", synchronizer_id, region);

  const ip::tcp::endpoint api_addr = parse_socket_address(args.api_addr);
  const std::string public_ip = derive_public_ip(args.public_ip, api_addr);
  const std::string public_endpoint = derive_public_endpoint(args.public_endpoint, public_ip);

  // No task holds the node before the override is in place, so every reader of the
  // capabilities (the registrations included) sees the overridden values.
  std::shared_ptr<node::SynchronizerNode> node =
      node::SynchronizerNode::create(synchronizer_id, region, args.discovery_gateway);
  if (capabilities != CapabilityOverride{}) {
    co_await apply_capability_override(*node, capabilities);
  }

  // Validators named on the command line are registered with directly, and the registration is
  // awaited; without them, registration runs in the background through the discovery gateway.
  if (!args.validator.empty()) {
    co_await register_with_validators(node, args.validator, synchronizer_id, public_endpoint,
                                      region);
  } else {
    platform::spawn(node::discovery_registration_task(node));
  }

  const ListenAddresses listen = listen_addresses(api_addr);
  // Only the first validator URL reaches the transport server; it is empty when no validator was
  // given.
  const std::string first_validator =
      args.validator.empty() ? std::string() : args.validator.front();
  transport_server::SynchronizerTransportServer transports(
      listen.ws, listen.webrtc, ip::udp::endpoint(listen.http3.address(), listen.http3.port()),
      node->session_manager, first_validator, synchronizer_id);
  co_await transports.start();
  LOG_INFO("Synchronizer transport hierarchy started");

  {
    // Scoped so the write guard is released before the background tasks below are spawned.
    auto info = co_await node->info.write();
    info->endpoints = published_endpoints(public_ip, api_addr.port());
  }

  platform::spawn(event_logger_task(node->events.subscribe()));
  // Blocking work of the node (the snapshot store's file I/O, the heap release) runs on
  // threads of its own, never on the workers that serve connections.
  auto blocking = std::make_shared<platform::BlockingPool>(node::SnapshotStore::kIoThreads);
  // The same pool is handed to the snapshot store below.
  platform::spawn(heap_release_task(blocking));

  if (!args.validator.empty()) {
    std::string peer_id;
    {
      // The heartbeat task receives a copy of peer_id taken under a read guard, rather than the
      // node itself.
      auto info = co_await node->info.read();
      peer_id = info->peer_id;
    }
    platform::spawn(validator_heartbeat_task(args.validator, synchronizer_id, std::move(peer_id),
                                             public_endpoint, region));
  }

  auto store = std::make_shared<node::SnapshotStore>(
      std::filesystem::path(args.storage_dir) / std::string(kSnapshotSubdirectory), blocking);
  // Awaited last; by start.hpp it completes only with a start-up failure.
  co_await node::start_api_server(api_addr, node, std::move(store));
}

}  // namespace synchronizer_node
