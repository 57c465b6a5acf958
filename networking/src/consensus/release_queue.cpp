// Software releases waiting for the block producer to propose them.
#include <algorithm>
#include <string>
#include <utility>

#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"

namespace networking::consensus {

void SimpleBFT::queue_release_update(ReleaseUpdate release) {
  // A release is known by its version alone; the look and the append are one step, so two
  // callers queueing one version queue it once.
  release_queue_.write([&](std::vector<ReleaseUpdate>& queue) {
    const bool duplicate = std::any_of(queue.begin(), queue.end(), [&](const ReleaseUpdate& held) {
      return held.version == release.version;
    });
    if (duplicate) {
      LOG_INFO("RELEASE ALREADY QUEUED: v{} (skipping duplicate)", release.version);
      return;
    }
    LOG_INFO("RELEASE QUEUED: v{} manifest_sha256={} proposer={}", release.version,
             hex8(release.manifest_sha256), release.proposer);
    queue.push_back(std::move(release));
  });
}

void SimpleBFT::clear_applied_release(std::string_view version) {
  const std::size_t removed = release_queue_.write([&](std::vector<ReleaseUpdate>& queue) {
    return std::erase_if(queue, [&](const ReleaseUpdate& held) { return held.version == version; });
  });
  if (removed != 0) LOG_INFO("RELEASE CLEARED: v{} removed from re-proposal queue", version);
}

std::size_t SimpleBFT::pending_release_count() const {
  return release_queue_.read([](const std::vector<ReleaseUpdate>& queue) { return queue.size(); });
}

}  // namespace networking::consensus
