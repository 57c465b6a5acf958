#include "networking/sync_protocol/catchup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"

namespace networking::sync_protocol {
namespace {

using consensus_test::chain_of;
using consensus_test::hash_bytes;
using consensus_test::make_block;
using consensus_test::zero_hash;
using State = WindowFetch::State;
using Failure = WindowFetch::Failure;

platform::Sha256Digest digest_of(const Block& block) { return block.hash(); }

// Blocks 1..count: the first `shared` as chain_of gives them, the rest on another branch.
std::vector<Block> forked_chain(std::uint64_t count, std::uint64_t shared) {
  std::vector<Block> blocks = chain_of(shared);
  std::vector<std::uint8_t> prev = blocks.empty() ? zero_hash() : hash_bytes(blocks.back());
  for (std::uint64_t height = shared + 1; height <= count; ++height) {
    blocks.push_back(make_block(height, 0, prev, "forged"));
    prev = hash_bytes(blocks.back());
  }
  return blocks;
}

TEST(CatchupRules, VouchersNeededIsTheQuorumOrEveryOtherValidator) {
  struct Case {
    std::size_t eligible, others, needed;
  };
  const Case cases[] = {
      {1, 0, 0},  // alone: nobody to vouch
      {2, 1, 1},  // the only other validator is trusted
      {3, 2, 2}, {4, 3, 2}, {5, 4, 3}, {6, 5, 3}, {7, 6, 4},
      {3, 3, 2},  // not eligible ourselves
      {5, 1, 1},  // fewer others than a quorum
      {4, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vouchers_needed(c.eligible, c.others), c.needed) << c.eligible << " " << c.others;
  }
}

TEST(CatchupRules, TheGoalIsTheNeededThHighestHeightWithinOneStep) {
  const auto r = [](std::string id, std::uint64_t height) {
    return PeerReport{id, "peer-" + id, height};
  };
  struct Case {
    std::string name;
    std::vector<PeerReport> reports;
    std::size_t needed;
    std::uint64_t base, step;
    std::optional<std::uint64_t> height;
    std::vector<std::string> sources;  // validator ids, highest first
  };
  const std::vector<Case> cases = {
      {"second highest of three", {r("b", 100), r("c", 80), r("d", 120)}, 2, 10, 1000, 100, {"d", "b"}},
      {"capped by the step", {r("b", 100), r("c", 80), r("d", 120)}, 2, 10, 50, 60, {"d", "b", "c"}},
      {"third highest of three", {r("b", 100), r("c", 80), r("d", 120)}, 3, 10, 1000, 80, {"d", "b", "c"}},
      {"a peer behind us is no source", {r("b", 100), r("c", 5), r("d", 120)}, 2, 10, 1000, 100, {"d", "b"}},
      {"one lone peer ahead is not enough", {r("b", 100), r("c", 10), r("d", 5)}, 2, 10, 1000, std::nullopt, {}},
      {"the same validator twice counts once", {r("b", 100), r("b", 90)}, 2, 10, 1000, std::nullopt, {}},
      {"its first report is the one", {r("b", 100), r("b", 300), r("c", 200)}, 2, 10, 1000, 100, {"c", "b"}},
      {"nothing above the base", {r("b", 10), r("c", 10)}, 1, 10, 1000, std::nullopt, {}},
      {"needed zero", {r("b", 100)}, 0, 10, 1000, std::nullopt, {}},
      {"one needed", {r("b", 100), r("c", 40)}, 1, 10, 1000, 100, {"b"}},
      {"the step saturates", {r("b", UINT64_MAX)}, 1, UINT64_MAX - 3, UINT64_MAX, UINT64_MAX, {"b"}},
  };
  for (const Case& c : cases) {
    const auto goal = choose_goal(c.reports, c.needed, c.base, c.step);
    ASSERT_EQ(goal.has_value(), c.height.has_value()) << c.name;
    if (!goal) continue;
    EXPECT_EQ(goal->height, *c.height) << c.name;
    std::vector<std::string> ids;
    for (const auto& source : goal->sources) ids.push_back(source.validator_id);
    EXPECT_EQ(ids, c.sources) << c.name;
  }
}

TEST(CatchupRules, AHashIsVouchedForByThatManyDistinctValidators) {
  const platform::Sha256Digest x = digest_of(make_block(5, 0, zero_hash(), "x"));
  const platform::Sha256Digest y = digest_of(make_block(5, 0, zero_hash(), "y"));
  struct Case {
    std::string name;
    std::vector<Vouch> vouches;
    std::size_t needed;
    std::optional<platform::Sha256Digest> hash;
  };
  const std::vector<Case> cases = {
      {"two agree", {{"b", x}, {"c", x}}, 2, x},
      {"split", {{"b", x}, {"c", y}}, 2, std::nullopt},
      {"one validator twice", {{"b", x}, {"b", x}}, 2, std::nullopt},
      {"a second word does not change the first", {{"b", x}, {"c", y}, {"c", x}}, 2, std::nullopt},
      {"the majority wins over a liar", {{"b", y}, {"c", x}, {"d", x}}, 2, x},
      {"one is enough when one is needed", {{"b", y}}, 1, y},
      {"nothing needed is nothing vouched", {{"b", x}}, 0, std::nullopt},
      {"none", {}, 1, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vouched_hash(c.vouches, c.needed), c.hash) << c.name;
}

TEST(CatchupRules, AFetchedBlockIsCheckedOnItsOwnAndAgainstItsNeighbour) {
  const auto chain = chain_of(3);
  const Block& block = chain[1];  // height 2
  const auto good = BlockMessage::from_block(block, "peer");
  const auto rehash = [](BlockMessage message) {
    const auto hash = platform::sha256(message.block_bytes);
    message.block_hash.assign(hash.begin(), hash.end());
    return message;
  };
  struct Case {
    std::string name;
    BlockMessage message;
    std::optional<std::vector<std::uint8_t>> prev;
    std::optional<BlockFault> fault;
  };
  std::vector<Case> cases;
  cases.push_back({"good", good, hash_bytes(chain[0]), std::nullopt});
  cases.push_back({"good, no neighbour given", good, std::nullopt, std::nullopt});
  {
    auto m = good;
    m.block_hash[0] ^= 1;
    cases.push_back({"hash of other bytes", m, std::nullopt, BlockFault::wrong_hash});
  }
  {
    auto m = good;
    m.block_bytes.back() ^= 1;
    cases.push_back({"bytes changed under the hash", m, std::nullopt, BlockFault::wrong_hash});
  }
  {
    auto m = good;
    m.block_hash.resize(31);
    cases.push_back({"short hash", m, std::nullopt, BlockFault::wrong_hash});
  }
  {
    auto m = good;
    m.block_bytes = {1, 2, 3};
    cases.push_back({"not a block", rehash(m), std::nullopt, BlockFault::bad_encoding});
  }
  {
    auto m = good;
    m.block_bytes.push_back(0);
    cases.push_back({"a byte after the block", rehash(m), std::nullopt, BlockFault::bad_encoding});
  }
  {
    auto m = good;
    m.height = 3;
    cases.push_back({"message at another height", m, std::nullopt, BlockFault::wrong_height});
  }
  {
    auto m = BlockMessage::from_block(chain[2], "peer");
    m.height = 2;
    cases.push_back({"block at another height", m, std::nullopt, BlockFault::wrong_height});
  }
  cases.push_back({"broken prev_hash", good, hash_bytes(chain[2]), BlockFault::broken_chain});
  cases.push_back({"prev_hash of another length", good, std::vector<std::uint8_t>(31, 0), BlockFault::broken_chain});

  for (const Case& c : cases) {
    std::optional<platform::ByteView> prev;
    if (c.prev) prev = platform::ByteView(*c.prev);
    const auto checked = check_fetched_block(c.message, 2, prev);
    if (c.fault) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.fault) << c.name;
    } else {
      ASSERT_TRUE(checked) << c.name;
      EXPECT_EQ(checked->block, block) << c.name;
      EXPECT_EQ(checked->hash, block.hash()) << c.name;
    }
  }
}

// --- One window against scripted peers ---

// A peer as the window sees it: answers from its chain, or not at all.
struct ScriptedPeer {
  ScriptedPeer(std::string validator_, std::vector<Block> chain_)
      : validator(std::move(validator_)), chain(std::move(chain_)) {}
  ScriptedPeer below(std::vector<Block> blocks) const {
    auto copy = *this;
    copy.ranges_from = std::move(blocks);
    return copy;
  }
  ScriptedPeer at_most(std::size_t blocks) const {
    auto copy = *this;
    copy.per_answer = blocks;
    return copy;
  }
  ScriptedPeer quiet() const {
    auto copy = *this;
    copy.silent = true;
    return copy;
  }
  ScriptedPeer spoiling(std::function<void(BlockMessage&)> how) const {
    auto copy = *this;
    copy.spoil = std::move(how);
    return copy;
  }

  std::string validator;
  std::vector<Block> chain;           // blocks 1..n
  std::optional<std::vector<Block>> ranges_from;  // when set: what it answers below the top
  std::size_t per_answer = 50;        // blocks per answer at most; has_more beyond
  bool silent = false;
  std::function<void(BlockMessage&)> spoil;  // changes every block it sends

  std::string peer() const { return "peer-" + validator; }

  std::optional<BlockRangeResponse> answer(const BlockRangeRequest& asked, std::uint64_t top) const {
    if (silent) return std::nullopt;
    const auto& source = (ranges_from && asked.from_height != top) ? *ranges_from : chain;
    BlockRangeResponse response;
    response.from_height = asked.from_height;
    response.to_height = asked.to_height;
    for (std::uint64_t height = asked.from_height; height <= asked.to_height; ++height) {
      if (height == 0 || height > source.size()) break;
      if (response.blocks.size() == per_answer) {
        response.has_more = true;
        response.to_height = height - 1;
        break;
      }
      response.blocks.push_back(BlockMessage::from_block(source[height - 1], peer()));
      if (spoil) spoil(response.blocks.back());
    }
    return response;
  }
};

struct WindowRun {
  State state;
  Failure failure;
  std::vector<Block> blocks;
  std::vector<std::string> blamed;  // validator ids
  std::vector<RangeAsk> asks;
  std::size_t most_in_flight = 0;
};

// Drives the window: answers come back at once; time moves only to the next deadline when
// nothing answered.
WindowRun run_window(std::uint64_t base, const std::vector<Block>& ours, std::uint64_t top,
                     const std::vector<ScriptedPeer>& peers, std::size_t needed,
                     FetchSettings settings = {}) {
  CatchupGoal goal{top, {}};
  for (const auto& peer : peers) {
    goal.sources.push_back({peer.validator, peer.peer(), static_cast<std::uint64_t>(peer.chain.size())});
  }
  const std::vector<std::uint8_t> base_hash = base == 0 ? zero_hash() : hash_bytes(ours[base - 1]);
  WindowFetch fetch(base, base_hash, goal, needed, settings);
  WindowRun run;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::map<std::string, std::size_t> in_flight;
  for (int step = 0; step < 100000; ++step) {
    auto asks = fetch.poll(now);
    std::vector<std::pair<std::string, BlockRangeResponse>> answers;
    for (const auto& ask : asks) {
      EXPECT_LE(ask.range.from_height, ask.range.to_height);
      EXPECT_LE(ask.range.to_height - ask.range.from_height + 1, BlockRangeRequest::kMaxHeights);
      EXPECT_GT(ask.range.from_height, base);
      EXPECT_LE(ask.range.to_height, top);
      run.asks.push_back(ask);
      const auto peer = std::find_if(peers.begin(), peers.end(),
                                     [&](const ScriptedPeer& p) { return p.peer() == ask.peer_id; });
      if (auto answer = peer->answer(ask.range, top)) answers.emplace_back(ask.peer_id, *answer);
    }
    std::size_t ranges_out = 0;
    for (const auto& ask : asks) ranges_out += ask.range.from_height != top;
    run.most_in_flight = std::max(run.most_in_flight, ranges_out);
    for (const auto& [peer, answer] : answers) fetch.on_response(peer, answer);
    for (const auto& note : fetch.take_blame()) run.blamed.push_back(note.validator_id);
    if (fetch.state() == State::complete || fetch.state() == State::failed) break;
    if (answers.empty()) {
      const auto deadline = fetch.next_deadline();
      if (!deadline) break;
      now = *deadline;
    }
  }
  run.state = fetch.state();
  run.failure = fetch.failure();
  for (auto& verified : fetch.take_blocks()) {
    EXPECT_EQ(verified.hash, verified.block.hash());
    run.blocks.push_back(std::move(verified.block));
  }
  std::sort(run.blamed.begin(), run.blamed.end());
  return run;
}

std::vector<Block> slice(const std::vector<Block>& chain, std::uint64_t from, std::uint64_t to) {
  return {chain.begin() + static_cast<std::ptrdiff_t>(from - 1), chain.begin() + static_cast<std::ptrdiff_t>(to)};
}

TEST(WindowFetch, TakesTheVouchedChainAndBlamesWhoeverSentAnotherBlock) {
  const auto honest = chain_of(160);
  const auto forged = forked_chain(160, 0);
  const auto forged_late = forked_chain(160, 100);
  const auto flip = [](BlockMessage& m) { m.block_bytes.back() ^= 1; };
  const ScriptedPeer b("b", honest), c("c", honest), d("d", honest);
  const ScriptedPeer liar("x", forged);
  struct Case {
    std::string name;
    std::vector<ScriptedPeer> peers;
    std::size_t needed;
    State state;
    Failure failure;
    std::vector<std::string> blamed;
  };
  const std::vector<Case> cases = {
      {"all honest", {b, c, d}, 2, State::complete, Failure::none, {}},
      {"a forged chain never gets a vouch", {liar, b, c}, 2, State::complete, Failure::none, {"x"}},
      {"a chain forged below a true top is caught by its link",
       {ScriptedPeer("x", honest).below(forged_late), b, c}, 2, State::complete, Failure::none, {"x"}},
      {"a peer whose whole chain is forged below the top",
       {ScriptedPeer("x", honest).below(forged), b, c}, 2, State::complete, Failure::none, {"x"}},
      {"spoiled bytes", {ScriptedPeer("x", honest).spoiling(flip), b}, 1, State::complete, Failure::none, {"x"}},
      {"a silent peer is waited for, then passed over", {ScriptedPeer("s", honest).quiet(), b, c}, 2,
       State::complete, Failure::none, {}},
      {"short answers are asked for the rest", {ScriptedPeer("p", honest).at_most(7), ScriptedPeer("q", honest).at_most(3)}, 2,
       State::complete, Failure::none, {}},
      {"two tops, two needed", {liar, b}, 2, State::failed, Failure::no_quorum, {}},
      {"too few answer", {ScriptedPeer("s", honest).quiet(), b}, 2, State::failed, Failure::no_quorum, {}},
      {"a liar and a silent peer", {liar, ScriptedPeer("s", honest).quiet(), b}, 2, State::failed,
       Failure::no_quorum, {}},
      {"the only vouchers spoil what they send", {ScriptedPeer("x", honest).spoiling(flip)}, 1, State::failed,
       Failure::no_quorum, {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_window(20, honest, 150, c.peers, c.needed);
    EXPECT_EQ(run.state, c.state);
    EXPECT_EQ(run.failure, c.failure);
    EXPECT_EQ(run.blamed, c.blamed);
    if (c.state == State::complete) {
      EXPECT_EQ(run.blocks, slice(honest, 21, 150));
    } else {
      EXPECT_TRUE(run.blocks.empty());
    }
  }
}

TEST(WindowFetch, FailsWhenTheVouchedChainIsNotOursOrNobodyIsLeftToAsk) {
  const auto honest = chain_of(120);
  const auto ours = forked_chain(120, 10);  // we went another way after height 10
  {
    const auto run = run_window(20, ours, 100, {ScriptedPeer("b", honest), ScriptedPeer("c", honest)}, 2);
    EXPECT_EQ(run.state, State::failed);
    EXPECT_EQ(run.failure, Failure::diverged);
    EXPECT_TRUE(run.blocks.empty());
  }
  {
    // The one source answers every request empty, the top too: nothing is vouched for.
    const auto empty = ScriptedPeer("b", honest).at_most(0);
    const auto run = run_window(20, honest, 100, {empty}, 1);
    EXPECT_EQ(run.state, State::failed);
    EXPECT_EQ(run.failure, Failure::no_quorum);
  }
  {
    // It gives the top, then every range comes back empty: passed over after its misses, and
    // then nobody is left to ask.
    const auto tops_only = ScriptedPeer("b", honest).below({});
    const auto run = run_window(20, honest, 100, {tops_only}, 1);
    EXPECT_EQ(run.state, State::failed);
    EXPECT_EQ(run.failure, Failure::no_sources);
    EXPECT_TRUE(run.blocks.empty());
  }
}

TEST(WindowFetch, KeepsWithinTheInFlightLimitAndAsksEveryHeightOnceWhenAllGoesWell) {
  const auto honest = chain_of(600);
  FetchSettings settings;
  settings.max_in_flight = 3;
  const auto run = run_window(0, honest, 500, {ScriptedPeer("b", honest), ScriptedPeer("c", honest), ScriptedPeer("d", honest)}, 2, settings);
  ASSERT_EQ(run.state, State::complete);
  EXPECT_EQ(run.blocks, slice(honest, 1, 500));
  EXPECT_LE(run.most_in_flight, 3u);
  std::uint64_t asked_below_top = 0;
  std::size_t top_asks = 0;
  for (const auto& ask : run.asks) {
    if (ask.range.from_height == 500) {
      ++top_asks;
    } else {
      asked_below_top += ask.range.to_height - ask.range.from_height + 1;
    }
  }
  EXPECT_EQ(top_asks, 3u);  // every source for the top
  EXPECT_EQ(asked_below_top, 499u);
}

TEST(WindowFetch, IgnoresAnswersItDidNotAskFor) {
  const auto honest = chain_of(60);
  const auto forged = forked_chain(60, 0);
  CatchupGoal goal{50, {{"b", "peer-b", 60}}};
  WindowFetch fetch(0, zero_hash(), goal, 1, {});
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto asks = fetch.poll(now);
  ASSERT_EQ(asks, (std::vector<RangeAsk>{{"peer-b", BlockRangeRequest(50, 50)}}));
  BlockRangeResponse top{50, 50, {BlockMessage::from_block(forged[49], "x")}, false};
  fetch.on_response("peer-x", top);  // not a source
  top.from_height = 49;
  fetch.on_response("peer-b", top);  // not a range asked
  EXPECT_EQ(fetch.state(), State::vouching);
  top = {50, 50, {BlockMessage::from_block(honest[49], "b")}, false};
  fetch.on_response("peer-b", top);
  EXPECT_EQ(fetch.state(), State::fetching);
  EXPECT_EQ(fetch.top_hash(), honest[49].hash());
  EXPECT_EQ(fetch.vouchers(), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace networking::sync_protocol
