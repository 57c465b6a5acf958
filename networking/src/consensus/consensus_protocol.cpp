// The operations a caller outside the engine uses: proposing a block, approving a pending one,
// the latest committed block and the leader question.
#include "networking/consensus/consensus_protocol.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/invariant.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"

namespace networking::consensus {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

boost::asio::awaitable<CheckResult> SimpleBFT::propose_block(Block block) {
  const BlockApplyResult result = apply_external_block(std::move(block), "external");
  co_return std::visit(
      Overloaded{
          [](const BlockApplyResult::Conflict& conflict) -> CheckResult {
            return fmt::format("Block at height {} conflicts with our chain", conflict.height);
          },
          [](const BlockApplyResult::AlreadyCommitted& committed) -> CheckResult {
            return fmt::format("Block at height {} already committed", committed.height);
          },
          [](const BlockApplyResult::Rejected& rejected) -> CheckResult {
            return fmt::format("Invalid block: {}", rejected.reason);
          },
          [](const auto&) -> CheckResult { return {}; },
      },
      result.value);
}

boost::asio::awaitable<void> SimpleBFT::vote_on_block(std::vector<std::uint8_t> block_hash,
                                                      bool approve) {
  if (!approve) co_return;
  if (!signing_key_) {
    LOG_WARN("Cannot vote on block without signing key");
    co_return;
  }
  platform::Sha256Digest hash{};
  if (block_hash.size() != hash.size()) co_return;
  std::copy(block_hash.begin(), block_hash.end(), hash.begin());

  // Only the height is taken out: vote processing locks the same entry to record the vote.
  const std::optional<std::uint64_t> height = pending_blocks_.height_of(hash);
  if (!height) co_return;

  // The same record as for a proposal's vote: a validator that signed one block at this height
  // and view must not sign another, which its peers would punish with its ejection.
  const std::uint64_t view = current_view_.load();
  if (!claim_own_vote(*height, view, hash)) co_return;
  CONSENSUS_INVARIANT(own_votes_.get(HeightView{*height, view}) == hash,
                      "signing at height {} view {} a block the own-vote record does not name",
                      *height, view);
  process_own_vote(CommitVote::new_signed(get_chain_id(), *height, view, std::move(block_hash),
                                          validator_id_, *signing_key_));
}

boost::asio::awaitable<std::optional<Block>> SimpleBFT::get_latest_block() {
  co_return get_block(current_height_.load());
}

boost::asio::awaitable<bool> SimpleBFT::is_leader() {
  const std::uint64_t height = current_height_.load();
  const std::uint64_t view = current_view_.load();
  const EligibleValidators eligible = eligible_validators();
  if (eligible.empty()) co_return false;
  if (eligible.size() == 1) {
    LOG_WARN("LEADER_GUARD: leader set has only 1 validator (self={}). Every height will select "
             "the same leader \u2014 check validator discovery.",
             validator_id_);
  }
  co_return eligible.proposer(height + 1, view)->id == validator_id_;
}

bool SimpleBFT::claim_own_vote(std::uint64_t height, std::uint64_t view,
                               const platform::Sha256Digest& hash) {
  const std::lock_guard promise(vote_promise_mutex_);
  if (const std::uint64_t requested = requested_view_.load(); view < requested) {
    LOG_DEBUG("Not voting at height={} view={}: this validator asked to move to view {}", height,
              view, requested);
    return false;
  }
  // The look-up and the record are one step under the shard lock, so of two proposals racing
  // at one height and view exactly one draws the vote.
  bool recorded_now = false;
  const platform::Sha256Digest voted = own_votes_.get_or_insert(HeightView{height, view}, [&] {
    recorded_now = true;
    return hash;
  });
  if (recorded_now) {
    if (!own_vote_log_) return true;
    const auto logged = own_vote_log_->append(OwnVoteLog::Entry{height, view, hash});
    if (logged) return true;
    // Still recorded in memory, so this validator signs nothing at (height, view) from now on.
    LOG_ERROR("Not voting at height={} view={}: {}", height, view, logged.error());
    return false;
  }
  if (voted == hash) {
    LOG_DEBUG("Already voted for this block at height={} view={}", height, view);
  } else {
    LOG_DEBUG("PREVENTED EQUIVOCATION on external block: Already voted for different block at "
              "height={} view={} (existing={} new={})",
              height, view, hex8(voted), hex8(hash));
  }
  return false;
}

}  // namespace networking::consensus
