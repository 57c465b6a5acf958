#include "networking/discovery.hpp"

#include <array>
#include <string_view>

#include "platform/json_record.hpp"

namespace networking {

std::optional<ValidatorNode> validator_node_from_json(const platform::Json& value,
                                                      std::string& error) {
  static constexpr std::string_view kRecord = "ValidatorNode";
  static constexpr std::array<std::string_view, 3> kKeys = {"peer_id", "addresses", "region"};
  const auto found = platform::json_record::fields(value, kRecord, kKeys, error);
  if (!found) return std::nullopt;
  const auto& f = *found;
  auto peer_id = platform::json_record::text(*f[0], kRecord, kKeys[0], error);
  auto addresses = peer_id ? platform::json_record::texts(*f[1], kRecord, kKeys[1], error) : std::nullopt;
  auto region = addresses ? platform::json_record::text(*f[2], kRecord, kKeys[2], error) : std::nullopt;
  if (!region) return std::nullopt;
  return ValidatorNode{std::move(*peer_id), std::move(*addresses), std::move(*region)};
}

DiscoveryService::DiscoveryService(std::vector<std::string> bootstrap_addresses)
    : bootstrap_(std::move(bootstrap_addresses)),
      validators_(std::make_shared<ValidatorDirectory>()) {}

}  // namespace networking
