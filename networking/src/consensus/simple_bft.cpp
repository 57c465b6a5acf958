/*
 * Creates the consensus engine and holds its small helpers: validator and key lookups, leader
 * eligibility, the expected previous hash, and view and height updates. create builds the engine,
 * then subscribes run_commits_ and the returned receivers to the engine's broadcast senders. The
 * constructor marks every genesis validator active. eligible_validators filters one snapshot of
 * the validator list by stake, ejection and endpoint, and returns indices into that same snapshot.
 * raise_view only moves the view upward, and advance_height requires the committed height to grow
 * by exactly one.
 */
#include "networking/consensus/simple_bft.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "networking/consensus/invariant.hpp"
#include "platform/log.hpp"
#include "platform/text_codec.hpp"

namespace networking::consensus {

namespace {

// Folds one 64-bit value into a running seed. HeightViewHash mixes the height first, then the view
// into that result.
std::size_t mix(std::size_t seed, std::uint64_t value) noexcept {
  return seed ^
         (std::hash<std::uint64_t>{}(value) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

std::size_t SimpleBFT::HeightViewHash::operator()(const HeightView& key) const noexcept {
  return mix(mix(0, key.height), key.view);
}

std::pair<std::shared_ptr<SimpleBFT>, EngineReceivers> SimpleBFT::create(
    std::string validator_id, std::optional<platform::Ed25519SigningKey> signing_key,
    std::vector<ValidatorInfo> validators, std::int64_t min_stake,
    std::shared_ptr<CreditLedger> credit_ledger, boost::asio::any_io_executor executor,
    EngineClock clock) {
  // The channel is bounded by kVoteQueueCapacity. Its sender goes into the engine and its receiver
  // is returned to the caller.
  auto [vote_tx, vote_rx] = platform::make_channel<CommitVote>(kVoteQueueCapacity);
  if (signing_key) {
    LOG_INFO("SimpleBFT v1.0.0 initialized with Ed25519 signing key for validator {}",
             validator_id);
  } else {
    LOG_WARN("SimpleBFT initialized WITHOUT signing key - will not produce votes");
  }
  LOG_INFO("View-change protocol ACTIVE (mandatory): leader_timeout={}s cooldown={}s",
           kLeaderTimeout.count(), kViewChangeCooldown.count());
  // Counted here because validators is moved into the engine on the next line.
  const std::size_t genesis_entries = validators.size();
  auto engine = std::make_shared<SimpleBFT>(
      Token{}, std::move(validator_id), std::move(signing_key), std::move(validators), min_stake,
      std::move(credit_ledger), std::move(executor), std::move(clock), std::move(vote_tx));
  // The count is of list entries; repeated ids collapse in the set.
  LOG_INFO("Pre-populated active_validators with {} genesis validators", genesis_entries);
  // Two subscriptions are taken from block_tx_: the one kept in run_commits_ and the one returned
  // among the receivers.
  engine->run_commits_.set(engine->block_tx_.subscribe());
  EngineReceivers receivers{std::move(vote_rx), engine->block_tx_.subscribe(),
                            engine->vote_broadcast_tx_.subscribe(),
                            engine->view_change_tx_.subscribe(), engine->block_out_tx_.subscribe()};
  return {std::move(engine), std::move(receivers)};
}

SimpleBFT::SimpleBFT(Token, std::string validator_id,
                     std::optional<platform::Ed25519SigningKey> signing_key,
                     std::vector<ValidatorInfo> validators, std::int64_t min_stake,
                     std::shared_ptr<CreditLedger> credit_ledger,
                     boost::asio::any_io_executor executor, EngineClock clock,
                     platform::ChannelSender<CommitVote> vote_tx)
    : validator_id_(std::move(validator_id)),
      signing_key_(std::move(signing_key)),
      executor_(std::move(executor)),
      clock_(std::move(clock)),
      min_stake_(min_stake),
      validators_(std::make_shared<const std::vector<ValidatorInfo>>(std::move(validators))),
      vote_tx_(std::move(vote_tx)),
      last_block_time_(clock_.monotonic()),
      credit_ledger_(std::move(credit_ledger)),
      chain_id_(std::vector<std::uint8_t>(32, 0)),
      view_change_(clock_.monotonic()),
      peer_mapper_(validator_id_, "") {
  // Entries with a repeated id write the same key, so the active set ends with one entry per
  // distinct id.
  for (const ValidatorInfo& validator : *validators_.get()) {
    active_validators_.insert_or_assign(validator.id, true);
  }
}

void SimpleBFT::set_chain_id(std::vector<std::uint8_t> chain_id) {
  chain_id_.set(std::move(chain_id));
  const std::string text = chain_id_.read([](const auto& id) { return platform::hex_encode(id); });
  LOG_INFO("Chain ID set: \"{}\"", text);
}

std::optional<Block> SimpleBFT::get_block(std::uint64_t height) const {
  std::optional<Block> copy;
  // copy stays empty unless the callback runs for a block at this height, and it then holds a copy
  // of that block, not the shared one.
  finalized_blocks_.with_shared(height, [&](const SharedBlock& block) { copy = *block; });
  return copy;
}

std::size_t SimpleBFT::get_buffered_blocks_count() const { return buffered_blocks_.count(); }

bool SimpleBFT::is_mapped_validator(std::string_view id) const {
  // The engine's own id counts as mapped without a lookup.
  return id == validator_id_ || peer_mapper_.lookup_by_voter_id(id).has_value();
}

void SimpleBFT::register_validator_pubkey(std::string_view id,
                                          const platform::Ed25519PublicKey& key) {
  validator_pubkeys_.insert_or_assign(std::string(id), key);
  LOG_INFO("Registered public key for validator {}", id);
}

void SimpleBFT::mark_progress() {
  // Progress restarts the leader timeout and clears any detected timeout. These are two separate
  // sets, not one locked update.
  view_change_.last_progress.set(clock_.monotonic());
  view_change_.timeout_detected_at.set(std::nullopt);
}

void SimpleBFT::set_health_registry(std::shared_ptr<HealthRegistry> registry) {
  LOG_INFO("Health registry enabled for leader eligibility filtering");
  health_registry_ = std::move(registry);
}

bool SimpleBFT::has_valid_endpoint(std::string_view endpoint) noexcept {
  const std::string_view host = endpoint.substr(0, endpoint.find(':'));
  if (host.empty() || host == "0.0.0.0") return false;
  for (const std::string_view internal : {"10.", "192.168.", "127."}) {
    if (host.starts_with(internal)) return false;
  }
  return true;
}

EligibleValidators SimpleBFT::eligible_validators() const {
  std::shared_ptr<const std::vector<ValidatorInfo>> validators = validators_.get();
  std::vector<std::uint32_t> indices;
  indices.reserve(validators->size());
  for (std::size_t i = 0; i < validators->size(); ++i) {
    const ValidatorInfo& validator = (*validators)[i];
    // A stake equal to min_stake qualifies. Indices refer to the snapshot taken above, which
    // travels with them, so they stay valid if validators_ is replaced.
    if (validator.stake >= min_stake_ && !equivocation_tracker_.is_ejected(validator.id) &&
        has_valid_endpoint(validator.endpoint)) {
      indices.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return EligibleValidators(std::move(validators), std::move(indices));
}

platform::Sha256Digest SimpleBFT::finalized_hash_or_zero(std::uint64_t height) const {
  platform::Sha256Digest hash{};
  // The digest stays zero-initialized when no block is finalized at this height.
  finalized_blocks_.with_shared(height, [&](const SharedBlock& block) { hash = block.hash; });
  return hash;
}

SimpleBFT::ExpectedPrevHash SimpleBFT::expected_prev_hash(std::uint64_t committed) const {
  ExpectedPrevHash expected;
  const auto armed = prev_hash_override_.get();
  // The override counts only when it was armed for exactly this committed height; any other height
  // falls back to the finalized hash.
  if (armed && armed->first == committed) {
    expected.hash = armed->second;
    expected.from_override = true;
  } else {
    const platform::Sha256Digest finalized = finalized_hash_or_zero(committed);
    expected.hash.assign(finalized.begin(), finalized.end());
  }
  return expected;
}

bool SimpleBFT::clear_prev_hash_override() {
  // Reads and clears in one locked step, so only one caller sees true for a given arming.
  return prev_hash_override_.write([](auto& armed) {
    const bool was_armed = armed.has_value();
    armed.reset();
    return was_armed;
  });
}

std::uint64_t SimpleBFT::raise_view(std::uint64_t view) {
  std::uint64_t seen = current_view_.load();
  // On failure compare_exchange_weak reloads seen, so the loop ends once the view is already at
  // least `view` or the swap succeeds. Example: at 5, raise_view(3) returns 5 and changes nothing;
  // raise_view(7) sets 7 and returns 5.
  while (seen < view && !current_view_.compare_exchange_weak(seen, view)) {
  }
  return seen;
}

void SimpleBFT::advance_height(std::uint64_t height) {
  // exchange stores the new height and returns the old one in one step, so the check sees exactly
  // the value that was replaced.
  const std::uint64_t before = current_height_.exchange(height);
  // Every other writer of the height (a restore) comes before the engine is driven.
  CONSENSUS_INVARIANT(before + 1 == height, "committed height moved from {} to {}", before,
                      height);
  // After the move, no held certificate may be for a height above the chain.
  const std::uint64_t certified = highest_cert_height_.load();
  CONSENSUS_INVARIANT(certified <= height, "a certificate held for height {} above the chain at {}",
                      certified, height);
}

}  // namespace networking::consensus
