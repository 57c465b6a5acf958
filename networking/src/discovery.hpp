// A directory of validators found on the overlay, seeded with bootstrap addresses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/async_rwlock.hpp"
#include "platform/json.hpp"

namespace networking {

// One validator known to the overlay.
struct ValidatorNode {
  std::string peer_id;
  // Overlay multiaddresses ("/ip4/10.0.0.7/tcp/9000").
  std::vector<std::string> addresses;
  std::string region;

  friend bool operator==(const ValidatorNode&, const ValidatorNode&) = default;
};

// Reads a ValidatorNode from its JSON form: "peer_id" (string), "addresses" (array of strings)
// and "region" (string), every key required, as an object or an array in that order. On
// failure returns nothing and sets `error`.
std::optional<ValidatorNode> validator_node_from_json(const platform::Json& value,
                                                      std::string& error);

// Validators by peer id.
using ValidatorDirectory = platform::AsyncRwLock<std::unordered_map<std::string, ValidatorNode>>;

class DiscoveryService {
 public:
  explicit DiscoveryService(std::vector<std::string> bootstrap_addresses);

  const std::vector<std::string>& bootstrap_addresses() const noexcept { return bootstrap_; }
  // Shared with every copy of the service; starts empty.
  const std::shared_ptr<ValidatorDirectory>& validators() const noexcept { return validators_; }

 private:
  std::vector<std::string> bootstrap_;
  std::shared_ptr<ValidatorDirectory> validators_;
};

}  // namespace networking
