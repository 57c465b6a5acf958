// Blocks from other validators: buffering, pending candidates and the own vote, the retry of
// buffered blocks after a commit, and catch-up.
#include "networking/consensus/external_blocks.hpp"

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/invariant.hpp"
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
      metrics_.conflict_metrics.conflicts_detected.fetch_add(1);
    }
    metrics_.conflict_metrics.rejected_inputs.fetch_add(1);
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
    metrics_.conflict_metrics.conflicts_detected.fetch_add(1);
    return {
        BlockApplyResult::Conflict{{expected.begin(), expected.end()}, block->prev_hash, height}};
  }

  const std::uint64_t our_view = current_view_.load();
  const BlockViewCheck view_check = check_block_view(block_view, our_view);
  if (view_check == BlockViewCheck::Stale) {
    LOG_INFO("REJECTING block height={} view={} (our view={}) - STALE VIEW from {}", height,
             block_view, our_view, proposer);
    return {BlockApplyResult::Rejected{
        fmt::format("Stale view: block view {} < current view {}", block_view, our_view)}};
  }
  if (view_check == BlockViewCheck::TooFarAhead) {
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
  CandidateCounts counts;
  pending_blocks_.for_each_at(height, [&](const PendingKey& other, const PendingBlock& pending) {
    const bool stale = pending.block->view < view;
    candidates.push_back({other.hash, stale});
    already_pending = already_pending || other.hash == block.hash;
    if (stale) return;
    const ValidatorInfo* expected = eligible.proposer(height, pending.block->view);
    ++(expected != nullptr && expected->id == pending.proposer ? counts.leaders : counts.others);
  });
  counts.all = candidates.size();
  if (!already_pending) {
    const CandidateRoom room = candidate_room(counts, from_leader);
    if (room == CandidateRoom::Full) {
      return reject(height, proposer, fmt::format("Too many candidates at height {}", height));
    }
    if (room == CandidateRoom::TakeDroppingStale) {
      pending_blocks_.drop_stale_views(height, view);
      std::erase_if(candidates, [](const Candidate& candidate) { return candidate.stale; });
    }
  }

  if (!candidates.empty() && !already_pending) {
    std::vector<std::string> texts;
    texts.reserve(candidates.size());
    for (const Candidate& candidate : candidates) texts.push_back(hex8(candidate.hash));
    LOG_INFO("Multiple candidates at height {}: new={} existing={}", height, hex8(block.hash),
             quoted_list(texts));
    metrics_.conflict_metrics.competing_candidates.fetch_add(1);
  }
  // A block pending already keeps its entry and votes.
  pending_blocks_.add(key, block, proposer, clock_.monotonic());

  if (from_leader) {
    vote_for(block, block_view, proposer);
  } else {
    LOG_INFO(
        "NOT VOTING for block at height {} from {} - expected leader {} for view {} "
        "(our_view={})",
        height, proposer, optional_id(leader), block_view, our_view);
  }

  return {BlockApplyResult::PendingVotes{pending_blocks_.votes_held(key),
                                         quorum_size(eligible.size())}};
}

void SimpleBFT::vote_for(const SharedBlock& block, std::uint64_t view, std::string_view proposer) {
  const std::uint64_t height = block->height;
  if (!signing_key_) {
    // Without a key nothing is ever recorded, so a vote was never cast here.
    LOG_WARN("Cannot vote on external block without signing key");
    return;
  }
  if (!claim_own_vote(height, view, block.hash)) return;
  // This validator signs one block per height and view, the one its record names.
  CONSENSUS_INVARIANT(own_votes_.get(HeightView{height, view}) == block.hash,
                      "signing at height {} view {} a block the own-vote record does not name",
                      height, view);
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
  if (too_far_ahead(height, committed)) {
    return reject(
        height, proposer,
        fmt::format("Block height {} too far ahead of committed height {}", height, committed));
  }
  const BufferOutcome outcome = buffered_blocks_.put(block, proposer, current_height_);
  if (outcome == BufferOutcome::Reached) return std::nullopt;
  if (outcome == BufferOutcome::Full) return reject(height, proposer, "Too many buffered blocks");
  LOG_INFO("Buffering block at height {} (current={}), need catch-up", height, committed);
  metrics_.conflict_metrics.blocks_buffered.fetch_add(1);
  return BlockApplyResult{BlockApplyResult::Buffered{height, committed}};
}

BlockApplyResult SimpleBFT::reject(std::uint64_t height, std::string_view proposer,
                                   std::string reason) {
  LOG_INFO("REJECTING block height={} from {} - {}", height, proposer, reason);
  return {BlockApplyResult::Rejected{std::move(reason)}};
}

void SimpleBFT::try_apply_buffered_blocks() {
  // The committed height is read under the lock a block on its way to the buffer takes too.
  std::pair<std::uint64_t, std::vector<BlockBuffer::Entry>> taken =
      buffered_blocks_.take_next(current_height_);
  const std::uint64_t committed = taken.first;
  std::vector<BlockBuffer::Entry> next = std::move(taken.second);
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
  advance_height(height);
  mark_progress();
  drop_stale(height);
  LOG_INFO("CATCHUP: Applied historical block height={} hash={} (no vote)", height, hex8(hash));
  return {};
}

void SimpleBFT::drop_stale(std::uint64_t height) {
  pending_blocks_.drop_through(height);
  buffered_blocks_.drop_through(height);
}

}  // namespace networking::consensus
