// The engine's drivers: the own-vote loop, the liveness round and block production.

#include "networking/consensus/driver.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"

namespace networking::consensus {

std::string_view to_string(ViewChangeVerdict verdict) noexcept {
  switch (verdict) {
    case ViewChangeVerdict::Counted: return "counted";
    case ViewChangeVerdict::Advanced: return "advanced";
    case ViewChangeVerdict::Invalid: return "invalid";
    case ViewChangeVerdict::Unbound: return "unbound";
    case ViewChangeVerdict::NotEligible: return "not eligible";
    case ViewChangeVerdict::Stale: return "stale";
    case ViewChangeVerdict::TooFarAhead: return "too far ahead";
    case ViewChangeVerdict::Ahead: return "sender ahead";
  }
  return "unknown";
}

boost::asio::awaitable<void> SimpleBFT::run(platform::ChannelReceiver<CommitVote> own_votes,
                                            DriverConfig config) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<platform::BroadcastReceiver<SharedBlock>> made_with =
      run_commits_.write([](auto& receiver) { return std::exchange(receiver, std::nullopt); });
  platform::BroadcastReceiver<SharedBlock> committed =
      made_with ? std::move(*made_with) : subscribe_blocks();
  auto votes = [&]() -> boost::asio::awaitable<void> {
    while (std::optional<CommitVote> vote = co_await own_votes.recv()) {
      process_own_vote(std::move(*vote));
    }
  };
  auto commits = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      // A receiver that fell behind skips what it missed; only the latest commit matters here.
      auto block = co_await committed.recv();
      if (!block && block.error() != platform::ChannelErrc::lagged) co_return;
      if (block) {
        for (const ReleaseUpdate& release : (*block)->release_updates) {
          clear_applied_release(release.version);
        }
      }
      settle_proposal();
      try_produce_block(config.block_interval);
    }
  };
  co_await (votes() && commits());
}

boost::asio::awaitable<void> SimpleBFT::run_liveness_loop(DriverConfig config) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(config.tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    liveness_round(config);
  }
}

void SimpleBFT::liveness_round(const DriverConfig& config) {
  settle_proposal();
  prune_own_votes();
  if (const std::uint64_t committed = current_height_.load(); committed >= config.vote_history) {
    equivocation_tracker_.cleanup_old_votes(committed - config.vote_history + 1);
  }
  check_pending_blocks();
  if (check_leader_timeout()) initiate_view_change();
  try_produce_block(config.block_interval);
}

std::optional<SharedBlock> SimpleBFT::try_produce_block(std::chrono::nanoseconds min_interval) {
  if (!signing_key_) return std::nullopt;
  const std::uint64_t committed = current_height_.load();
  const std::uint64_t view = current_view_.load();
  if (committed == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const std::uint64_t height = committed + 1;
  const EligibleValidators eligible = eligible_validators();
  const ValidatorInfo* leader = eligible.proposer(height, view);
  if (leader == nullptr || leader->id != validator_id_) return std::nullopt;
  // One proposal per height and view: a second block would be an equivocation. Nor does a
  // leader that asked to leave this view propose in it: it could not vote for its own block.
  if (own_votes_.get(HeightView{height, view})) return std::nullopt;
  if (view < requested_view_.load()) return std::nullopt;
  if (min_interval.count() > 0 && clock_.monotonic() - last_block_time_.get() < min_interval) {
    return std::nullopt;
  }
  settle_proposal();

  Block block;
  block.height = height;
  block.view = view;
  block.timestamp = platform::RecordTime::from_clock(clock_.utc());
  block.prev_hash = expected_prev_hash(committed).hash;
  block.release_updates = queues_.releases();
  ProposalPayload payload = queues_.take_payload();
  block.credit_updates = std::move(payload.credit_updates);
  block.session_records = std::move(payload.session_records);
  SharedBlock shared = SharedBlock::make(std::move(block));

  Proposal proposal{height, shared.hash, {shared->credit_updates, shared->session_records}};
  const BlockApplyResult result = apply_external_block(shared, validator_id_);
  // Two racing proposals with nothing queued and one clock reading build the same block, and
  // both find the vote theirs: the one that records the proposal sends it.
  // record_proposal moves from `proposal` only when it records it.
  const bool ours = std::holds_alternative<BlockApplyResult::PendingVotes>(result.value) &&
                    own_votes_.get(HeightView{height, view}) == shared.hash &&
                    queues_.record_proposal(std::move(proposal));
  if (!ours) {
    // The chain moved under us (a commit or a catch-up block), or a proposal racing this one
    // (the liveness round's and a commit's) took our vote at this height and view: nothing
    // was proposed, and only the block we voted for goes out, once.
    queues_.give_back(std::move(proposal.payload));
    return std::nullopt;
  }
  LOG_INFO("PROPOSED block height={} view={} hash={} sessions={} credits={} releases={}", height,
           view, hex8(shared.hash), shared->session_records.size(), shared->credit_updates.size(),
           shared->release_updates.size());
  block_out_tx_.send(shared);
  return shared;
}

void SimpleBFT::attach_own_vote_log(std::shared_ptr<OwnVoteLog> log) {
  const std::uint64_t committed = current_height_.load();
  std::size_t taken = 0;
  std::uint64_t promised = 0;
  for (const OwnVoteLog::Entry& entry : log->entries()) {
    if (entry.height == OwnVoteLog::kPromiseHeight) promised = std::max(promised, entry.view);
    if (entry.height <= committed) continue;
    own_votes_.insert_or_assign(HeightView{entry.height, entry.view}, entry.hash);
    ++taken;
  }
  // A view change asked for before a restart still binds: no vote below that view.
  {
    const std::lock_guard promise(vote_promise_mutex_);
    if (requested_view_.load() < promised) requested_view_.store(promised);
  }
  LOG_INFO("Own votes kept on disk; {} taken back above height {}, no vote below view {}", taken,
           committed, requested_view_.load());
  own_vote_log_ = std::move(log);
}

void SimpleBFT::prune_own_votes() {
  const std::uint64_t committed = current_height_.load();
  own_votes_.erase_if([&](const HeightView& key, const platform::Sha256Digest&) {
    return key.height <= committed;
  });
  if (!own_vote_log_) return;
  if (auto pruned = own_vote_log_->prune(std::min(committed, durable_height_.load())); !pruned) {
    LOG_WARN("Own-vote record not pruned: {}", pruned.error());
  }
}

void SimpleBFT::settle_proposal() {
  queues_.settle(current_height_,
                 [this](std::uint64_t height) { return finalized_hash_or_zero(height); });
}

std::size_t SimpleBFT::bind_validators(const std::vector<ValidatorIdentityBinding>& bindings) {
  const std::shared_ptr<const std::vector<ValidatorInfo>> listed = validators_.get();
  std::size_t bound = 0;
  for (ValidatorIdentityBinding binding : bindings) {
    const auto entry = std::find_if(listed->begin(), listed->end(), [&](const ValidatorInfo& v) {
      return v.id == binding.validator_id;
    });
    if (entry == listed->end() || binding.peer_id.empty()) {
      LOG_WARN("Not binding peer {} to {}: not a listed validator", binding.peer_id,
               binding.validator_id);
      continue;
    }
    const std::optional<platform::Ed25519PublicKey> key =
        trusted_key(binding.validator_id, binding.validator_id, &*entry);
    if (!key) {
      LOG_WARN("Not binding peer {} to {}: no trusted key for the validator", binding.peer_id,
               binding.validator_id);
      continue;
    }
    binding.public_key = *key;
    if (binding.voter_id.empty()) binding.voter_id = binding.validator_id;
    binding.touch(clock_.utc());
    peer_mapper_.register_binding(std::move(binding));
    ++bound;
  }
  return bound;
}

std::size_t SimpleBFT::check_pending_blocks() {
  const auto now = clock_.monotonic();
  const std::uint64_t committed = current_height_.load();
  const std::uint64_t view = current_view_.load();
  // Votes of an older view never make a certificate in this one.
  const std::size_t dropped = pending_blocks_.drop_aged(now, kLeaderTimeout, committed, view);
  if (dropped > 0) {
    LOG_INFO("Dropped {} aged pending blocks (committed height={} view={})", dropped, committed,
             view);
  }
  return dropped;
}

std::vector<ValidatorInfo> SimpleBFT::get_eligible_validators() const {
  const EligibleValidators eligible = eligible_validators();
  std::vector<ValidatorInfo> copies;
  copies.reserve(eligible.size());
  for (std::size_t i = 0; i < eligible.size(); ++i) copies.push_back(eligible[i]);
  return copies;
}

}  // namespace networking::consensus
