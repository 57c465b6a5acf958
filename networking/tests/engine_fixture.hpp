// A consensus engine among three keyed validators, on an io_context and a hand-set clock that
// the test drives, and blocks chained for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "consensus_test_support.hpp"
#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/simple_bft.hpp"

namespace networking::consensus_test {

// Leader of (height, view) among these three is entry (height + view) mod 3.
inline const std::vector<std::string> kValidatorIds = {"val-a", "val-b", "val-c"};

inline ValidatorInfo validator_info(std::string id, std::string endpoint = "8.8.8.8:9000",
                                    std::int64_t stake = 100) {
  const auto key = key_for(id).verifying_key();
  return ValidatorInfo{std::move(id), {key.begin(), key.end()}, std::move(endpoint), "", stake, ""};
}

inline std::vector<ValidatorInfo> three_validators() {
  std::vector<ValidatorInfo> list;
  for (const std::string& id : kValidatorIds) list.push_back(validator_info(id));
  return list;
}

// The first eight hex digits of the block's hash, as the engine's log lines show it.
inline std::string hex8_of(const Block& block) { return consensus::hex8(block.hash()); }

// A block at (height, view) on `prev_hash`; blocks that differ only in `tag` hash apart.
inline Block make_block(std::uint64_t height, std::uint64_t view,
                        std::vector<std::uint8_t> prev_hash, std::string_view tag = "") {
  Block block;
  block.height = height;
  block.view = view;
  block.prev_hash = std::move(prev_hash);
  if (!tag.empty()) block.credit_updates.push_back({std::string(tag), 1, {}});
  return block;
}

inline std::vector<std::uint8_t> hash_bytes(const Block& block) {
  const auto hash = block.hash();
  return {hash.begin(), hash.end()};
}

inline std::vector<std::uint8_t> zero_hash() { return std::vector<std::uint8_t>(32, 0); }

// Blocks 1..count in view 0, each on the hash of the one before (the first on 32 zero bytes).
inline std::vector<Block> chain_of(std::uint64_t count) {
  std::vector<Block> blocks;
  std::vector<std::uint8_t> prev = zero_hash();
  for (std::uint64_t height = 1; height <= count; ++height) {
    blocks.push_back(make_block(height, 0, prev));
    prev = hash_bytes(blocks.back());
  }
  return blocks;
}

// A monotonic clock moved by hand; safe to read from any thread.
class HandClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

// The io_context is run only by queued_votes(); hand-overs still queued at the end go with it.
struct EngineFixture {
  boost::asio::io_context io;
  HandClock clock;
  // While set, the engine's UTC clock stands at one instant: two blocks built at one height and
  // view from the same queues are then the same block.
  std::atomic<bool> utc_stands_still{false};
  std::shared_ptr<consensus::SimpleBFT> engine;
  std::optional<consensus::EngineReceivers> receivers;

  explicit EngineFixture(std::string self = "val-a", bool keyed = true,
                         std::vector<ValidatorInfo> validators = three_validators(),
                         std::int64_t min_stake = 0) {
    std::optional<platform::Ed25519SigningKey> key;
    if (keyed) key = key_for(self);
    consensus::EngineClock clocks;
    clocks.monotonic = [this] { return clock.now(); };
    clocks.utc = [this] {
      if (utc_stands_still) return std::chrono::system_clock::time_point(std::chrono::hours(500'000));
      return std::chrono::system_clock::now();
    };
    auto [made, ends] =
        consensus::SimpleBFT::create(std::move(self), std::move(key), std::move(validators),
                                     min_stake, nullptr, io.get_executor(), std::move(clocks));
    engine = std::move(made);
    receivers.emplace(std::move(ends));
  }
  // The engine's own votes that reached its vote queue so far.
  std::vector<consensus::CommitVote> queued_votes() {
    io.restart();
    io.poll();
    std::vector<consensus::CommitVote> votes;
    while (auto vote = receivers->votes.try_recv()) votes.push_back(std::move(*vote));
    return votes;
  }

  // Applies `blocks` by catch-up; they must follow the committed height.
  void catch_up(const std::vector<Block>& blocks) {
    for (const Block& block : blocks) {
      if (!engine->apply_synced_block_no_vote(block)) throw std::logic_error("catch-up refused");
    }
  }
};

}  // namespace networking::consensus_test
