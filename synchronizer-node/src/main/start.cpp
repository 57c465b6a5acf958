#include "synchronizer_node/main/start.hpp"

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "synchronizer_node/main/log_target.hpp"
#include "synchronizer_node/main/start_derive.hpp"

namespace synchronizer_node {

boost::asio::awaitable<void> start_synchronizer(StartArgs args) {
  const std::string synchronizer_id = derive_synchronizer_id(args.id);
  const std::string region = derive_region(args.region);
  [[maybe_unused]] const CapabilityOverride capabilities =
      args.capabilities ? parse_capability_override(*args.capabilities) : CapabilityOverride{};

  create_storage_directory(args.storage_dir);
  LOG_INFO("Storage directory: {}", args.storage_dir);
  LOG_INFO("Starting synchronizer node: id={}, region={}", synchronizer_id, region);

  const boost::asio::ip::tcp::endpoint api_addr = parse_socket_address(args.api_addr);
  const std::string public_ip = derive_public_ip(args.public_ip, api_addr);
  [[maybe_unused]] const std::string public_endpoint =
      derive_public_endpoint(args.public_endpoint, public_ip);

  // The node, its registrations and its services come with the node state.
  throw platform::Error("the start-up sequence is not built yet");
  co_return;
}

}  // namespace synchronizer_node
