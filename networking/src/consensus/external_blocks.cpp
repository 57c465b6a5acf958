// Blocks from other validators: buffering, pending candidates and the own vote, the retry of
// buffered blocks after a commit, and catch-up.
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"

namespace networking::consensus {

namespace {

// Waits for room in the vote queue; a closed queue drops the vote.
boost::asio::awaitable<void> queue_own_vote(platform::ChannelSender<CommitVote> queue,
                                            CommitVote vote) {
  co_await queue.send(std::move(vote));
}

// None, or Some("id").
std::string optional_id(const ValidatorInfo* validator) {
  return validator ? fmt::format("Some(\"{}\")", validator->id) : std::string("None");
}

}  // namespace

BlockApplyResult SimpleBFT::apply_external_block(Block block, std::string proposer) {
  return apply_external_block(SharedBlock::make(std::move(block)), std::move(proposer));
}

BlockApplyResult SimpleBFT::apply_external_block(SharedBlock block, std::string proposer) {
  const std::uint64_t height = block->height;
  const std::uint64_t block_view = block->view;
  const std::uint64_t committed = current_height_.load();

  if (height <= committed) {
    std::optional<platform::Sha256Digest> finalized;
    finalized_blocks_.with_shared(height, [&](const SharedBlock& held) { finalized = held.hash; });
    if (finalized == block.hash) {
      LOG_DEBUG("Block at height {} already committed (same hash)", height);
    } else if (finalized) {
      LOG_WARN("CONFLICT: Received different block at already-committed height {}", height);
      conflict_metrics_.conflicts_detected.fetch_add(1);
    }
    conflict_metrics_.rejected_inputs.fetch_add(1);
    return {BlockApplyResult::AlreadyCommitted{height}};
  }
  if (height > committed + 1) {
    if (std::optional<BlockApplyResult> result = buffer_block(block, proposer, committed)) {
      return std::move(*result);
    }
    // A commit reached the block's height while it was on its way to the buffer: it is taken
    // as it would have been had it come a moment later.
    return apply_external_block(std::move(block), std::move(proposer));
  }

  const platform::Sha256Digest expected = finalized_hash_or_zero(committed);
  if (!std::equal(block->prev_hash.begin(), block->prev_hash.end(), expected.begin(),
                  expected.end())) {
    LOG_ERROR("CONFLICT: Block at height {} has wrong prev_hash! expected={} got={}", height,
              hex8(expected), hex8(block->prev_hash));
    conflict_metrics_.conflicts_detected.fetch_add(1);
    return {
        BlockApplyResult::Conflict{{expected.begin(), expected.end()}, block->prev_hash, height}};
  }

  const std::uint64_t our_view = current_view_.load();
  if (block_view < our_view) {
    LOG_INFO("REJECTING block height={} view={} (our view={}) - STALE VIEW from {}", height,
             block_view, our_view, proposer);
    return {BlockApplyResult::Rejected{
        fmt::format("Stale view: block view {} < current view {}", block_view, our_view)}};
  }
  // As far ahead as a view-change request may ask: a proposer free to name any view it leads
  // would move every engine to the top of the range, where view changes end.
  if (block_view - our_view > kMaxViewChangeAhead) {
    return reject(height, proposer,
                  fmt::format("Block view {} too far ahead of current view {}", block_view,
                              our_view));
  }

  // The leader is named for the block's own view. A higher view is adopted only from the
  // proposer expected to lead the block's height in it: anyone can build a block on the public
  // chain head, and a view taken from anyone would pick the leader, or end view changes at the
  // top of the range. The own vote is then cast in that view, the one the commit's certificate
  // will carry.
  const EligibleValidators eligible = eligible_validators();
  const ValidatorInfo* leader = eligible.proposer(height, block_view);
  const bool from_leader = leader != nullptr && leader->id == proposer;
  if (block_view > our_view && from_leader) {
    LOG_INFO("VIEW-JUMP: Adopting view {} from block proposal at height {} (was view {}) from {}",
             block_view, height, our_view, proposer);
    raise_view(block_view);
    view_change_.last_progress.set(clock_.monotonic());
  }

  // The candidates at this height, by the room they hold: a leader's block takes a slot among
  // the leaders' and any other block one among the others', so blocks from anybody never keep
  // out the one this validator votes for. A block of a view below the current one holds no
  // slot, only memory (the votes cast in its own view make no certificate in this one), and
  // gives way when both rooms are full.
  const PendingKey key{height, block.hash};
  const std::uint64_t view = current_view_.load();
  struct Candidate {
    platform::Sha256Digest hash;
    bool stale = false;
  };
  std::vector<Candidate> candidates;
  bool already_pending = false;
  std::size_t leaders = 0;
  std::size_t others = 0;
  pending_blocks_.for_each([&](const PendingKey& other, const PendingBlock& pending) {
    if (other.height != height) return;
    const bool stale = pending.block->view < view;
    candidates.push_back({other.hash, stale});
    already_pending = already_pending || other.hash == block.hash;
    if (stale) return;
    const ValidatorInfo* expected = eligible.proposer(height, pending.block->view);
    ++(expected != nullptr && expected->id == pending.proposer ? leaders : others);
  });
  if (!already_pending) {
    if (from_leader ? leaders >= kMaxCandidatesPerHeight
                    : others >= kMaxOtherCandidatesPerHeight) {
      return reject(height, proposer, fmt::format("Too many candidates at height {}", height));
    }
    if (candidates.size() >= kMaxCandidatesPerHeight + kMaxOtherCandidatesPerHeight) {
      pending_blocks_.erase_if([&](const PendingKey& other, const PendingBlock& pending) {
        return other.height == height && pending.block->view < view;
      });
      std::erase_if(candidates, [](const Candidate& candidate) { return candidate.stale; });
    }
  }

  if (!candidates.empty() && !already_pending) {
    std::vector<std::string> texts;
    texts.reserve(candidates.size());
    for (const Candidate& candidate : candidates) texts.push_back(hex8(candidate.hash));
    LOG_INFO("Multiple candidates at height {}: new={} existing={}", height, hex8(block.hash),
             quoted_list(texts));
    conflict_metrics_.competing_candidates.fetch_add(1);
  }
  // A block pending already keeps its entry and votes.
  pending_blocks_.with_or_insert(
      key,
      [&] {
        return PendingBlock{block, {}, proposer, clock_.monotonic()};
      },
      [](PendingBlock&) {});

  if (from_leader) {
    vote_for(block, block_view, proposer);
  } else {
    LOG_INFO(
        "NOT VOTING for block at height {} from {} - expected leader {} for view {} "
        "(our_view={})",
        height, proposer, optional_id(leader), block_view, our_view);
  }

  std::uint64_t votes = 1;
  pending_blocks_.with_shared(key,
                              [&](const PendingBlock& pending) { votes = pending.votes.size(); });
  return {BlockApplyResult::PendingVotes{votes, quorum_size(eligible.size())}};
}

void SimpleBFT::vote_for(const SharedBlock& block, std::uint64_t view, std::string_view proposer) {
  const std::uint64_t height = block->height;
  if (!signing_key_) {
    // Without a key nothing is ever recorded, so a vote was never cast here.
    LOG_WARN("Cannot vote on external block without signing key");
    return;
  }
  if (!claim_own_vote(height, view, block.hash)) return;
  LOG_INFO("VOTING on external block: height={} view={} from={} hash={}", height, view, proposer,
           hex8(block.hash));
  CommitVote vote =
      CommitVote::new_signed(get_chain_id(), height, view, {block.hash.begin(), block.hash.end()},
                             validator_id_, *signing_key_);
  boost::asio::co_spawn(
      executor_, queue_own_vote(vote_tx_, vote), [height, view](std::exception_ptr error) {
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          LOG_ERROR("Own vote for height={} view={} was not queued: {}", height, view, e.what());
        }
      });
  vote_broadcast_tx_.send(std::move(vote));
}

std::optional<BlockApplyResult> SimpleBFT::buffer_block(SharedBlock& block,
                                                        std::string_view proposer,
                                                        std::uint64_t committed) {
  const std::uint64_t height = block->height;
  if (height - committed > kMaxBufferAhead) {
    return reject(
        height, proposer,
        fmt::format("Block height {} too far ahead of committed height {}", height, committed));
  }
  enum class Outcome { buffered, full, reached };
  const Outcome outcome = buffered_blocks_.write([&](BufferedBlocks& buffer) {
    // The height is read again under the buffer's lock, which a commit's replay of the next
    // height also takes after moving the height: either that replay finds this block, or this
    // block sees the commit and is not buffered. A block left in the buffer at the next height
    // would never be replayed, and this validator would never vote for it.
    if (height <= current_height_.load() + 1) return Outcome::reached;
    if (buffer.count >= kMaxBufferedBlocks) return Outcome::full;
    buffer.by_height[height].push_back({std::move(block), std::string(proposer)});
    ++buffer.count;
    return Outcome::buffered;
  });
  if (outcome == Outcome::reached) return std::nullopt;
  if (outcome == Outcome::full) return reject(height, proposer, "Too many buffered blocks");
  LOG_INFO("Buffering block at height {} (current={}), need catch-up", height, committed);
  conflict_metrics_.blocks_buffered.fetch_add(1);
  return BlockApplyResult{BlockApplyResult::Buffered{height, committed}};
}

BlockApplyResult SimpleBFT::reject(std::uint64_t height, std::string_view proposer,
                                   std::string reason) {
  LOG_INFO("REJECTING block height={} from {} - {}", height, proposer, reason);
  return {BlockApplyResult::Rejected{std::move(reason)}};
}

void SimpleBFT::try_apply_buffered_blocks() {
  std::uint64_t committed = 0;
  std::vector<BufferedBlocks::Entry> next;
  buffered_blocks_.write([&](BufferedBlocks& buffer) {
    // Under the lock a block on its way to the buffer takes too (see buffer_block).
    committed = current_height_.load();
    // A copy that reached the buffer while its height was being committed by another.
    buffer.drop_through(committed);
    if (committed == std::numeric_limits<std::uint64_t>::max()) return;
    auto it = buffer.by_height.find(committed + 1);
    if (it == buffer.by_height.end()) return;
    next = std::move(it->second);
    buffer.count -= next.size();
    buffer.by_height.erase(it);
  });
  for (auto& [block, proposer] : next) {
    LOG_INFO("Trying buffered block at height {} (current={})", block->height, committed);
    // With the proposer it came with, so this validator votes for it if that is the leader: a
    // validator one commit behind the leader otherwise never votes for the next block.
    const BlockApplyResult result = apply_external_block(std::move(block), std::move(proposer));
    if (std::holds_alternative<BlockApplyResult::Conflict>(result.value)) {
      LOG_WARN("Buffered block had conflict, discarding");
    } else if (std::holds_alternative<BlockApplyResult::PendingVotes>(result.value)) {
      LOG_DEBUG("Buffered block now pending votes");
    }
  }
}

CheckResult SimpleBFT::apply_synced_block_no_vote(Block block) {
  return apply_synced_block_no_vote(SharedBlock::make(std::move(block)));
}

CheckResult SimpleBFT::apply_synced_block_no_vote(SharedBlock block) {
  // A commit of the same height may be running: one of the two applies its block.
  const std::lock_guard commit(commit_mutex_);
  const std::uint64_t height = block->height;
  const std::uint64_t committed = current_height_.load();
  if (committed == std::numeric_limits<std::uint64_t>::max() || height != committed + 1) {
    return fmt::format("Catchup blocks must be applied sequentially: expected height {}, got {}",
                       committed + 1, height);
  }

  const ExpectedPrevHash expected = expected_prev_hash(committed);
  if (expected.from_override) {
    LOG_INFO(
        "SNAPSHOT OVERRIDE (catchup): Using override hash for height {} prev_hash "
        "verification",
        committed);
  }
  if (block->prev_hash != expected.hash) {
    return fmt::format("Catchup block {} has wrong prev_hash: expected {} got {}", height,
                       hex8(expected.hash), hex8(block->prev_hash));
  }

  const bool cleared = clear_prev_hash_override();
  if (cleared) LOG_INFO("SNAPSHOT OVERRIDE (catchup): Cleared after successful block apply");

  const platform::Sha256Digest hash = block.hash;
  finalized_blocks_.insert_or_assign(height, std::move(block));
  current_height_.store(height);
  mark_progress();
  drop_stale(height);
  LOG_INFO("CATCHUP: Applied historical block height={} hash={} (no vote)", height, hex8(hash));
  return {};
}

void SimpleBFT::drop_stale(std::uint64_t height) {
  pending_blocks_.erase_if(
      [height](const PendingKey& key, const PendingBlock&) { return key.height <= height; });
  buffered_blocks_.write([&](BufferedBlocks& buffer) { buffer.drop_through(height); });
}

}  // namespace networking::consensus
