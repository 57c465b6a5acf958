// Leaving a view whose leader makes no progress: the leader timeout, the request for the next
// view, counting received requests, and the move to a new view.
#include "networking/consensus/view_change_protocol.hpp"

#include <algorithm>
#include <limits>

#include "networking/consensus/hash_text.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"

namespace networking::consensus {

bool delivered_by_bound_peer(const std::optional<ValidatorIdentityBinding>& binding,
                             std::string_view validator,
                             const std::optional<platform::Ed25519PublicKey>& trusted) {
  return binding && binding->validator_id == validator && trusted &&
         binding->public_key == *trusted;
}

bool SimpleBFT::check_leader_timeout() {
  const auto now = clock_.monotonic();
  const auto last_progress = view_change_.last_progress.get();
  if (!leader_timed_out(now, last_progress)) return false;
  const bool first = view_change_.timeout_detected_at.write([&](auto& detected) {
    if (detected) return false;
    detected = now;
    return true;
  });
  if (first) {
    LOG_WARN("LEADER TIMEOUT: no commit for {}s at height={} view={}",
             std::chrono::duration_cast<std::chrono::seconds>(now - last_progress).count(),
             current_height_.load(), current_view_.load());
  }
  return true;
}

bool SimpleBFT::initiate_view_change() {
  const auto now = clock_.monotonic();
  const bool cooled = view_change_.last_view_change_at.write([&](auto& last) {
    if (!cooled_down(last, now)) return false;
    last = now;
    return true;
  });
  if (!cooled) return false;
  const std::uint64_t view = current_view_.load();
  if (view == std::numeric_limits<std::uint64_t>::max()) return false;
  std::uint64_t highest_asked = 0;
  view_change_.view_change_messages.for_each([&](std::uint64_t wanted, const auto& list) {
    if (wanted > highest_asked && !list.empty()) highest_asked = wanted;
  });
  const std::uint64_t next = view_to_request(view, highest_asked);

  std::optional<ViewChangeMessage> message;
  {
    // Under the lock a vote is claimed with: no vote of this view slips in between the check
    // and the promise, and the committed height read here is the one the request shows.
    const std::lock_guard promise(vote_promise_mutex_);
    const std::uint64_t committed = current_height_.load();
    const std::uint64_t certified = highest_cert_height_.load();
    const std::optional<platform::Sha256Digest> voted =
        own_votes_.get(HeightView{committed + 1, view});
    // A view may have to be left by those who voted in it once a validator was caught signing
    // two blocks: the leader split the votes between its blocks, or a branch of exactly a
    // quorum lost a block.
    const bool held = vote_holds_in_view(voted.has_value(), eligible_validators().size(),
                                         equivocation_tracker_.has_equivocations());
    if (held) {
      LOG_INFO("VIEW CHANGE: not requesting view {} at height={}: voted in view {} for {}; vote "
               "sent again",
               next, committed + 1, view, hex8(*voted));
      if (signing_key_) {
        vote_broadcast_tx_.send(CommitVote::new_signed(get_chain_id(), committed + 1, view,
                                                       {voted->begin(), voted->end()},
                                                       validator_id_, *signing_key_));
      }
      return false;
    }
    if (certified == 0 && committed > 0) {
      // Restarted, or started from a snapshot: what it voted before is not known here, so it
      // asks for nothing until it holds a certificate again.
      LOG_INFO("VIEW CHANGE: not requesting view {} at height={}: no certificate held", next,
               committed + 1);
      return false;
    }
    std::optional<QuorumCert> cert;
    if (certified > 0) cert = get_quorum_cert(certified);
    if (requested_view_.load() < next) {
      if (own_vote_log_) {
        if (auto logged = own_vote_log_->append({OwnVoteLog::kPromiseHeight, next, {}}); !logged) {
          LOG_ERROR("VIEW CHANGE: not requesting view {}: {}", next, logged.error());
          return false;
        }
      }
      requested_view_.store(next);
    }
    message = ViewChangeMessage::create(next, std::move(cert), validator_id_);
    LOG_INFO("VIEW CHANGE: requesting view {} at height={} (current view {})", next, committed,
             view);
  }

  view_change_.view_change_in_progress.set(true);
  view_change_.view_change_started_at.write([&](auto& started) {
    if (!started) started = now;
  });
  metrics_.liveness_metrics.driver_b.fetch_add(1);
  message->timestamp = platform::RecordTime::from_clock(clock_.utc());
  view_change_tx_.send(*message);
  process_view_change(*message, {});
  return true;
}

ViewChangeVerdict SimpleBFT::process_view_change(const ViewChangeMessage& message,
                                                 std::string_view from_peer) {
  const std::uint64_t view = current_view_.load();
  const std::uint64_t wanted = message.new_view;
  if (const std::optional<ViewChangeVerdict> refused = request_view_verdict(wanted, view)) {
    if (*refused == ViewChangeVerdict::TooFarAhead) {
      LOG_DEBUG("Ignoring view change to view {} from {}: more than {} views ahead of {}", wanted,
                message.validator_id, kMaxViewChangeAhead, view);
    }
    return *refused;
  }
  if (!message.verify()) return ViewChangeVerdict::Invalid;

  const EligibleValidators eligible = eligible_validators();
  const ValidatorInfo* entry = eligible.find(message.validator_id);
  if (entry == nullptr) {
    LOG_WARN("REJECTED: View change from non-eligible validator: {} (view {})",
             message.validator_id, wanted);
    return ViewChangeVerdict::NotEligible;
  }

  // The digest carries no key: the request counts for its validator only when the overlay peer
  // that delivered it is bound to that validator under the key this engine trusts for it.
  const bool own = from_peer.empty() && message.validator_id == validator_id_;
  if (!own) {
    const std::optional<ValidatorIdentityBinding> binding =
        peer_mapper_.lookup_by_peer_id(from_peer);
    const std::optional<platform::Ed25519PublicKey> key =
        trusted_key(message.validator_id, message.validator_id, entry);
    if (!delivered_by_bound_peer(binding, message.validator_id, key)) {
      LOG_WARN("REJECTED: View change for view {} naming {} from unbound peer {}", wanted,
               message.validator_id, from_peer);
      return ViewChangeVerdict::Unbound;
    }
  }

  if (message.highest_qc) adopt_certificate(*message.highest_qc, eligible);

  // A validator further on may have voted at this height before it moved on: its request
  // would count as if it had not. It is left out; this validator has blocks to catch up on.
  if (const std::uint64_t committed = current_height_.load();
      sender_ahead(message.highest_qc, committed)) {
    LOG_DEBUG("View change to {} from {} not counted: it has committed height {}, this "
              "validator {}",
              wanted, message.validator_id, message.highest_qc->height, committed);
    return ViewChangeVerdict::Ahead;
  }

  // One request per validator and view; a repeat replaces the earlier one.
  const std::size_t count = view_change_.view_change_messages.with_or_insert(
      wanted, [] { return std::vector<ViewChangeMessage>{}; },
      [&](std::vector<ViewChangeMessage>& list) {
        // Only validators eligible now count.
        return record_request(list, message, [&](std::string_view id) {
          for (std::size_t i = 0; i < eligible.size(); ++i) {
            if (eligible[i].id == id) return true;
          }
          return false;
        });
      });
  const std::size_t needed = quorum_size(eligible.size());
  LOG_DEBUG("View change to {} from {}: {}/{} validators", wanted, message.validator_id, count,
            needed);
  if (count < needed) return ViewChangeVerdict::Counted;
  advance_to_view(wanted);
  return ViewChangeVerdict::Advanced;
}

void SimpleBFT::adopt_certificate(const QuorumCert& cert, const EligibleValidators& eligible) {
  const std::uint64_t committed = current_height_.load();
  if (cert.height <= highest_cert_height_.load() || cert.height > committed) return;
  const platform::Sha256Digest ours = finalized_hash_or_zero(cert.height);
  if (!std::equal(cert.block_hash.begin(), cert.block_hash.end(), ours.begin(), ours.end())) return;
  if (const std::vector<std::uint8_t> chain = get_chain_id(); cert.chain_id != chain) return;
  // Every signer must be an eligible validator under the key this engine trusts for it; the
  // signature check itself counts them.
  for (const QcSignatureEntry& entry : cert.signatures) {
    const ValidatorInfo* listed = eligible.find(entry.validator_id);
    const std::optional<platform::Ed25519PublicKey> key =
        listed != nullptr ? trusted_key(entry.validator_id, entry.validator_id, listed)
                          : std::nullopt;
    if (!key || *key != entry.public_key) return;
  }
  if (!cert.verify_signatures(eligible.size())) return;
  quorum_certs_.get_or_insert(cert.height, [&] { return cert; });
  std::uint64_t held = highest_cert_height_.load();
  while (held < cert.height && !highest_cert_height_.compare_exchange_weak(held, cert.height)) {
  }
  LOG_DEBUG("Certificate for height {} taken from a view-change request", cert.height);
}

void SimpleBFT::advance_to_view(std::uint64_t view) {
  const std::uint64_t before = raise_view(view);
  if (before >= view) return;
  const std::uint64_t committed = current_height_.load();
  metrics_.liveness_metrics.view_change_height.store(committed + 1);
  metrics_.liveness_metrics.driver_a.fetch_add(1);
  view_change_.view_change_in_progress.set(false);
  view_change_.view_change_started_at.set(std::nullopt);
  view_change_.view_change_messages.erase_if(
      [&](std::uint64_t held, const auto&) { return held <= view; });
  // The new leader gets a full timeout before anyone asks to leave its view.
  mark_progress();
  const EligibleValidators eligible = eligible_validators();
  const ValidatorInfo* leader = eligible.proposer(committed + 1, view);
  LOG_INFO("VIEW CHANGE: advanced from view {} to view {} at height={} leader={}", before, view,
           committed + 1, leader != nullptr ? leader->id : std::string("none"));
  try_produce_block();
}

}  // namespace networking::consensus
