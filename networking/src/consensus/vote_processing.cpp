// Vote admission, the tally of a pending block, its certificate and the commit.
#include "networking/consensus/vote_processing.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/invariant.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"

namespace networking::consensus {

namespace {

// Below this many eligible validators the quorum is too small to be safe.
constexpr std::size_t kSafeValidatorCount = 3;

bool all_zero(platform::ByteView bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

// The validator whose entry's text_b begins with `prefix`, when exactly one validator's does
// (entries repeating one id are one validator).
const ValidatorInfo* entry_with_text_prefix(const EligibleValidators& eligible,
                                            std::string_view prefix) {
  const ValidatorInfo* found = nullptr;
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    const ValidatorInfo& entry = eligible[i];
    if (!entry.text_b.starts_with(prefix)) continue;
    if (found != nullptr && found->id != entry.id) return nullptr;
    found = &entry;
  }
  return found;
}

}  // namespace

bool chain_id_admits(platform::ByteView vote_chain_id, platform::ByteView ours) noexcept {
  return std::equal(vote_chain_id.begin(), vote_chain_id.end(), ours.begin(), ours.end()) ||
         all_zero(ours);
}

std::optional<Attribution> attribute_vote(std::string_view voter_id, std::string_view own_id,
                                          const EligibleValidators& eligible,
                                          std::optional<ValidatorIdentityBinding> binding) {
  Attribution found;
  found.binding = std::move(binding);
  if (voter_id == own_id) {
    found.validator_id = own_id;
    found.entry = eligible.find(own_id);
    return found;
  }
  if (voter_id.empty()) return std::nullopt;
  if (found.binding) found.entry = eligible.find(found.binding->validator_id);
  if (found.entry == nullptr) found.entry = eligible.find(voter_id);
  if (found.entry == nullptr && !found.binding) {
    found.entry = entry_with_text_prefix(eligible, voter_id);
  }
  if (found.entry == nullptr) return std::nullopt;
  found.validator_id = found.entry->id;
  return found;
}

std::optional<platform::Ed25519PublicKey> SimpleBFT::trusted_key(
    std::string_view id, std::string_view validator, const ValidatorInfo* entry) const {
  std::optional<platform::Ed25519PublicKey> key = validator_pubkeys_.get(id);
  if (!key && validator != id) key = validator_pubkeys_.get(validator);
  if (!key && entry != nullptr && entry->key_bytes.size() == 32 && !all_zero(entry->key_bytes)) {
    key.emplace();
    std::copy(entry->key_bytes.begin(), entry->key_bytes.end(), key->begin());
  }
  if (!key && validator == validator_id_ && signing_key_) key = signing_key_->verifying_key();
  return key;
}

void SimpleBFT::process_commit_vote(CommitVote vote) {
  if (!vote.verify_signature()) {
    LOG_WARN("REJECTED: Invalid Ed25519 signature in vote from {} for height {} view {}",
             vote.validator_id, vote.height, vote.view);
    return;
  }
  admit_vote(std::move(vote));
}

void SimpleBFT::process_own_vote(CommitVote vote) {
  if (!signing_key_ || vote.validator_id != validator_id_ ||
      vote.public_key != signing_key_->verifying_key()) {
    process_commit_vote(std::move(vote));
    return;
  }
  admit_vote(std::move(vote));
}

void SimpleBFT::admit_vote(CommitVote vote) {
  const std::string& id = vote.validator_id;

  // An all-zero chain id (empty included) is not set yet and admits every chain.
  const std::optional<std::pair<std::string, std::string>> wrong_chain =
      chain_id_.read([&](const std::vector<std::uint8_t>& ours)
                         -> std::optional<std::pair<std::string, std::string>> {
        if (chain_id_admits(vote.chain_id, ours)) return std::nullopt;
        return std::pair{hex8(vote.chain_id), hex8(ours)};
      });
  if (wrong_chain) {
    LOG_WARN("REJECTED: Vote from {} has wrong chain_id: {} vs {}", id, wrong_chain->first,
             wrong_chain->second);
    return;
  }

  if (equivocation_tracker_.is_ejected(id)) {
    LOG_WARN("REJECTED: Vote from ejected validator {} (equivocated)", id);
    return;
  }

  const EligibleValidators eligible = eligible_validators();
  const std::size_t known = eligible.size();

  // Every voter id is taken for exactly one validator or refused: an id that is only a prefix of
  // several validators' texts, or that nobody lists, counts for no one.
  // An empty id other than this validator's own is nobody's, and is not looked up.
  const std::optional<Attribution> voter = attribute_vote(
      id, validator_id_, eligible,
      id.empty() && id != validator_id_ ? std::nullopt : peer_mapper_.lookup_by_voter_id(id));
  if (!voter) {
    LOG_WARN("REJECTED: Vote from non-validator: {} (mapped_count={})", id,
             peer_mapper_.mapped_count());
    metrics_.conflict_metrics.rejected_inputs.fetch_add(1);
    return;
  }
  const std::string_view validator = voter->validator_id;

  // The key the vote must carry comes from what this engine was told, never from a vote: a key
  // learnt from the first vote seen would let whoever sends first speak for the validator.
  const std::optional<platform::Ed25519PublicKey> expected =
      trusted_key(id, validator, voter->entry);
  if (!expected || *expected != vote.public_key) {
    LOG_WARN("REJECTED: Invalid Ed25519 signature in vote from {} for height {} view {}", id,
             vote.height, vote.view);
    return;
  }

  // Only a checked key reaches the binding, which keeps the first one it learns.
  if (voter->binding && !voter->binding->has_public_key() && !all_zero(vote.public_key)) {
    peer_mapper_.update_public_key(id, vote.public_key);
  }

  // Held to the validator, not to the voter id: two blocks signed under two of its ids at one
  // height and view are one double vote.
  if (const auto evidence = equivocation_tracker_.check_vote_as(validator, vote)) {
    LOG_ERROR("EQUIVOCATION DETECTED! Validator {} voted for TWO different blocks at height {} "
              "view {}",
              id, vote.height, vote.view);
    LOG_ERROR("  Block A: {}", hex8(evidence->vote_a.block_hash));
    LOG_ERROR("  Block B: {}", hex8(evidence->vote_b.block_hash));
    equivocation_tracker_.eject_validator(validator);
    if (validator != id) equivocation_tracker_.eject_validator(id);
    LOG_ERROR("Validator {} has been EJECTED for equivocation!", id);
    // Its votes counted before it was caught must not help a block to a quorum that is now
    // reckoned without it.
    pending_blocks_.drop_votes_of({validator, id});
    return;
  }

  LOG_INFO("Vote accepted height={} view={} hash={} from={}", vote.height, vote.view,
           hex8(vote.block_hash), id);
  active_validators_.get_or_insert(validator, [] { return true; });
  if (health_registry_) health_registry_->update_from_vote(validator, vote.view, vote.height);

  if (vote.block_hash.size() != platform::Sha256Digest{}.size()) return;
  PendingKey key{vote.height, {}};
  std::copy(vote.block_hash.begin(), vote.block_hash.end(), key.hash.begin());

  const std::size_t active = active_validators_.size();
  const std::size_t effective = effective_validators(active, known);
  const std::size_t needed = quorum_size(effective);
  VoteCount counted =
      pending_blocks_.count(key, std::string(validator), std::move(vote), needed, [&] {
        return std::pair{current_view_.load(), platform::RecordTime::from_clock(clock_.utc())};
      });
  if (!counted.held) return;
  const std::size_t count = counted.count;

  LOG_DEBUG("Votes for height={}: {}/{} (need {} from {} effective, {} known, {} active)",
            key.height, count, effective, needed, effective, known, active);
  if (known < kSafeValidatorCount) {
    LOG_WARN("QUORUM_GUARD: denominator={} is below safe threshold (known={}, required={}). This "
             "may indicate health filtering leaked into vote acceptance.",
             known, known, needed);
  }
  if (!counted.formed) return;

  auto& [block, formed] = *counted.formed;
  QuorumCert& cert = formed.cert;
  if (const CheckResult verified = cert.verify_signatures(known, formed.checked); !verified) {
    LOG_ERROR("QC signature verification failed: {}", verified.error());
    return;
  }
  LOG_INFO("QC formed height={} view={} votes={} hash={} (all signatures verified)", cert.height,
           cert.view, cert.signatures.size(), hex8(cert.block_hash));
  commit_block_with_qc(std::move(block), std::move(cert));
}

void SimpleBFT::commit_block_with_qc(SharedBlock block, QuorumCert cert) {
  const std::uint64_t height = block->height;
  {
    const std::lock_guard commit(commit_mutex_);
    const std::uint64_t current = current_height_.load();
    if (current == std::numeric_limits<std::uint64_t>::max() || height != current + 1) {
      LOG_WARN("Cannot commit block at height {} when current is {} (expected {})", height,
               current, current + 1);
      return;
    }

    const ExpectedPrevHash expected = expected_prev_hash(current);
    if (expected.from_override) {
      LOG_INFO("SNAPSHOT OVERRIDE: Using override hash for height {} prev_hash verification",
               current);
    }
    if (block->prev_hash != expected.hash) {
      LOG_ERROR("CONFLICT: Block at height {} has wrong prev_hash! expected={} got={}", height,
                hex8(expected.hash), hex8(block->prev_hash));
      return;
    }
    const bool cleared = clear_prev_hash_override();
    if (cleared) LOG_INFO("SNAPSHOT OVERRIDE: Cleared after successful block commit");

    std::vector<std::string> competing;
    for (const platform::Sha256Digest& rival : pending_blocks_.rivals(height, block.hash)) {
      competing.push_back(hex8(rival));
    }
    if (!competing.empty()) {
      LOG_INFO("Committing block at height {} with {} competing candidates (rejected: {})", height,
               competing.size(), quoted_list(competing));
      metrics_.conflict_metrics.competing_candidates.fetch_add(competing.size());
    }
    pending_blocks_.drop_height(height);

    // One block and one certificate per height: the height above the chain holds neither yet.
    if (invariant_checks_enabled()) {
      CONSENSUS_INVARIANT(!finalized_blocks_.get(height).has_value(),
                          "a block is finalized at height {} before its commit", height);
      CONSENSUS_INVARIANT(!quorum_certs_.get(height).has_value(),
                          "a certificate is held at height {} before its commit", height);
    }
    finalized_blocks_.insert_or_assign(height, block);
    quorum_certs_.insert_or_assign(height, std::move(cert));
    highest_cert_height_.store(height);
    advance_height(height);
    last_block_time_.set(clock_.monotonic());

    // Still under the lock, so the values a commit leaves never go back to an earlier height.
    const std::uint64_t view = current_view_.load();
    LivenessMetrics& liveness = metrics_.liveness_metrics;
    CONSENSUS_INVARIANT(liveness.last_commit_height.load() < height,
                        "the last commit went back from height {} to {}",
                        liveness.last_commit_height.load(), height);
    liveness.last_commit_height.store(height);
    liveness.last_commit_view.store(view);
    liveness.commit_view.store(view);
    if (view != 0 && height >= liveness.view_change_height.load()) {
      liveness.commits_after_view_change.fetch_add(1);
      LOG_INFO("COMMIT AFTER VIEW-CHANGE: height={} view={} block_hash={} - liveness verified",
               height, view, hex8(block.hash));
    }
    LOG_INFO("BLOCK COMMITTED: height={} hash={} prev={} view={} validator={}", height,
             hex8(block.hash), hex8(block->prev_hash), view, validator_id_);
    mark_progress();
  }
  block_tx_.send(std::move(block));
  try_apply_buffered_blocks();
}

}  // namespace networking::consensus
