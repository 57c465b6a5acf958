// The engine's queue of releases waiting to be proposed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"
#include "spin_barrier.hpp"
#include "test_support/captured_log.hpp"

namespace networking::consensus_test {
namespace {

ReleaseUpdate release(std::string version, std::uint8_t manifest, std::string proposer = "p") {
  ReleaseUpdate update;
  update.version = std::move(version);
  update.manifest_sha256.fill(manifest);
  update.proposer = std::move(proposer);
  return update;
}

TEST(ReleaseQueue, OneEntryPerVersionUntilCleared) {
  EngineFixture f;
  platform::log::CapturedLog log("networking::consensus=info");
  f.engine->queue_release_update(release("1.2.0", 0xAB, "val-b"));
  f.engine->queue_release_update(release("1.2.0", 0xCD, "val-c"));  // another manifest
  f.engine->queue_release_update(release("1.3.0", 0x01, "val-c"));
  EXPECT_EQ(f.engine->pending_release_count(), 2u);
  f.engine->clear_applied_release("1.2.0");
  EXPECT_EQ(f.engine->pending_release_count(), 1u);
  f.engine->clear_applied_release("1.2.0");
  EXPECT_EQ(f.engine->pending_release_count(), 1u);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "RELEASE QUEUED: v1.2.0 manifest_sha256=abababababababab "
                                "proposer=val-b",
                                "RELEASE ALREADY QUEUED: v1.2.0 (skipping duplicate)",
                                "RELEASE QUEUED: v1.3.0 manifest_sha256=0101010101010101 "
                                "proposer=val-c",
                                "RELEASE CLEARED: v1.2.0 removed from re-proposal queue",
                            }));
}

// Two callers queueing one version at the same moment queue it once. A lost race shows only now
// and then: many rounds, each with a version of its own.
TEST(ReleaseQueue, ConcurrentCallersQueueAVersionOnce) {
  EngineFixture f;
  constexpr int kRounds = 2000;
  test_support::SpinBarrier start(2);
  const auto queue_all = [&](std::uint8_t manifest) {
    for (int round = 0; round < kRounds; ++round) {
      start.wait();
      f.engine->queue_release_update(release("1.0." + std::to_string(round), manifest));
    }
  };
  std::thread other(queue_all, 1);
  queue_all(2);
  other.join();
  EXPECT_EQ(f.engine->pending_release_count(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace networking::consensus_test
