// One catch-up window against two honest peers and one the input controls.
//
// The input is a script: poll, answer an outstanding request (the controlled peer answers with
// the true chain, a forged one, spoiled bytes, a short answer or any decoded BlockRange), drop
// one, let time pass, lose a peer, or send an answer nobody asked for. After every step: every
// request stays within the window and within 50 heights, and a window that completes holds the
// true chain exactly; one peer alone can never get another block taken, since two must agree.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "networking/sync_protocol/catchup.hpp"
#include "networking/sync_protocol/codec.hpp"

namespace {

using networking::Block;
using networking::BlockMessage;
using namespace networking::sync_protocol;

constexpr std::uint64_t kBase = 10;
constexpr std::uint64_t kTop = 100;
constexpr std::uint64_t kLength = 120;

std::vector<std::uint8_t> hash_of(const Block& block) {
  const auto hash = block.hash();
  return {hash.begin(), hash.end()};
}

// Blocks 1..kLength: the first `shared` of the true chain, then a branch of its own.
std::vector<Block> make_chain(std::uint64_t shared, const std::string& tag) {
  std::vector<Block> blocks;
  std::vector<std::uint8_t> prev(32, 0);
  for (std::uint64_t height = 1; height <= kLength; ++height) {
    Block block;
    block.height = height;
    block.prev_hash = prev;
    if (height > shared) block.credit_updates.push_back({tag, 1, {}});
    prev = hash_of(block);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

const std::vector<Block>& true_chain() {
  static const auto chain = make_chain(kLength, "");
  return chain;
}

BlockRangeResponse answer_from(const std::vector<Block>& chain, const BlockRangeRequest& range,
                               std::size_t at_most) {
  BlockRangeResponse response{range.from_height, range.to_height, {}, false};
  for (std::uint64_t height = range.from_height; height <= range.to_height && height <= chain.size();
       ++height) {
    if (response.blocks.size() == at_most) {
      response.has_more = true;
      break;
    }
    response.blocks.push_back(BlockMessage::from_block(chain[height - 1], "peer"));
  }
  return response;
}

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto forged = make_chain(0, "forged");
  static const auto forged_late = make_chain(60, "late");
  const auto& chain = true_chain();
  const std::vector<std::string> peers = {"h1", "h2", "x"};

  CatchupGoal goal{kTop, {{"v1", "h1", kLength}, {"v2", "h2", kLength}, {"vx", "x", kLength}}};
  FetchSettings settings;
  settings.max_in_flight = 3;
  settings.request_timeout = std::chrono::milliseconds(100);
  WindowFetch fetch(kBase, hash_of(chain[kBase - 1]), goal, 2, settings);

  Reader in{data, size};
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<RangeAsk> pending;
  for (int step = 0; step < 4096 && !in.done(); ++step) {
    switch (in.byte() % 6) {
      case 0: {
        for (auto& ask : fetch.poll(now)) {
          FUZZ_CHECK(ask.range.from_height > kBase && ask.range.to_height <= kTop, "ask outside the window");
          FUZZ_CHECK(ask.range.from_height <= ask.range.to_height, "inverted ask");
          FUZZ_CHECK(ask.range.to_height - ask.range.from_height < BlockRangeRequest::kMaxHeights,
                     "ask over 50 heights");
          pending.push_back(std::move(ask));
        }
        break;
      }
      case 1: {
        if (pending.empty()) break;
        const std::size_t pick = in.byte() % pending.size();
        const RangeAsk ask = pending[pick];
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(pick));
        if (ask.peer_id != "x") {
          fetch.on_response(ask.peer_id, answer_from(chain, ask.range, 1 + in.byte() % 50));
          break;
        }
        BlockRangeResponse response;
        switch (in.byte() % 5) {
          case 0: response = answer_from(chain, ask.range, 50); break;
          case 1: response = answer_from(forged, ask.range, 50); break;
          case 2: response = answer_from(forged_late, ask.range, 1 + in.byte() % 50); break;
          case 3: {
            response = answer_from(chain, ask.range, 50);
            if (!response.blocks.empty()) {
              auto& bytes = response.blocks[in.byte() % response.blocks.size()].block_bytes;
              if (!bytes.empty()) bytes[in.byte() % bytes.size()] ^= static_cast<std::uint8_t>(1 + in.byte() % 255);
            }
            break;
          }
          default: {
            const std::size_t length = in.byte();
            const std::size_t start = std::min(in.at, in.size);
            const std::size_t end = std::min(in.size, start + length);
            in.at = end;
            auto decoded = codec::decode(platform::ByteView(in.data + start, end - start));
            if (decoded) {
              if (auto* range = std::get_if<BlockRangeResponse>(&decoded->value)) response = std::move(*range);
            }
            response.from_height = ask.range.from_height;
            break;
          }
        }
        fetch.on_response("x", response);
        break;
      }
      case 2:
        if (!pending.empty()) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(in.byte() % pending.size()));
        break;
      case 3:
        now += std::chrono::milliseconds(in.byte());
        break;
      case 4:
        fetch.on_peer_gone(peers[in.byte() % peers.size()]);
        break;
      default: {
        const std::uint64_t from = kBase + 1 + in.byte() % (kTop - kBase);
        fetch.on_response(peers[in.byte() % peers.size()],
                          answer_from(forged, BlockRangeRequest(from, from + in.byte() % 50), 50));
        break;
      }
    }
    FUZZ_CHECK(fetch.state() != WindowFetch::State::complete || fetch.failure() == WindowFetch::Failure::none,
               "complete with a failure");
    if (fetch.state() == WindowFetch::State::complete || fetch.state() == WindowFetch::State::failed) break;
  }
  if (fetch.state() == WindowFetch::State::complete) {
    FUZZ_CHECK(fetch.top_hash() == chain[kTop - 1].hash(), "another top was vouched for");
    const auto blocks = fetch.take_blocks();
    FUZZ_CHECK(blocks.size() == kTop - kBase, "a window with a gap");
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      FUZZ_CHECK(blocks[i].block == chain[kBase + i], "a block off the true chain");
      FUZZ_CHECK(blocks[i].hash == chain[kBase + i].hash(), "a hash that is not the block's");
    }
  } else {
    FUZZ_CHECK(fetch.take_blocks().empty(), "blocks from a window that did not complete");
  }
  return 0;
}
