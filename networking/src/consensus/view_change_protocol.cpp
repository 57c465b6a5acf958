// Leaving a view whose leader makes no progress: the leader timeout, the request for the next
// view, counting received requests, and the move to a new view.

#include <algorithm>
#include <limits>

#include "networking/consensus/simple_bft.hpp"
#include "platform/log.hpp"

namespace networking::consensus {

bool SimpleBFT::check_leader_timeout() {
  const auto now = clock_.monotonic();
  const auto last_progress = view_change_.last_progress.get();
  if (now - last_progress < kLeaderTimeout) return false;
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
    if (last && now - *last < kViewChangeCooldown) return false;
    last = now;
    return true;
  });
  if (!cooled) return false;
  const std::uint64_t view = current_view_.load();
  if (view == std::numeric_limits<std::uint64_t>::max()) return false;
  const std::uint64_t next = view + 1;

  view_change_.view_change_in_progress.set(true);
  view_change_.view_change_started_at.write([&](auto& started) {
    if (!started) started = now;
  });
  requested_view_.store(next);
  liveness_metrics_.driver_b.fetch_add(1);

  const std::uint64_t committed = current_height_.load();
  ViewChangeMessage message = ViewChangeMessage::create(next, get_quorum_cert(committed),
                                                        validator_id_);
  message.timestamp = platform::RecordTime::from_clock(clock_.utc());
  LOG_INFO("VIEW CHANGE: requesting view {} at height={} (current view {})", next, committed,
           view);
  view_change_tx_.send(message);
  process_view_change(message, {});
  return true;
}

ViewChangeVerdict SimpleBFT::process_view_change(const ViewChangeMessage& message,
                                                 std::string_view from_peer) {
  const std::uint64_t view = current_view_.load();
  const std::uint64_t wanted = message.new_view;
  if (wanted <= view) return ViewChangeVerdict::Stale;
  if (wanted - view > kMaxViewChangeAhead) {
    LOG_DEBUG("Ignoring view change to view {} from {}: more than {} views ahead of {}", wanted,
              message.validator_id, kMaxViewChangeAhead, view);
    return ViewChangeVerdict::TooFarAhead;
  }
  if (!message.verify()) return ViewChangeVerdict::Invalid;

  const EligibleValidators eligible = eligible_validators();
  const ValidatorInfo* entry = nullptr;
  for (std::size_t i = 0; i < eligible.size() && entry == nullptr; ++i) {
    if (eligible[i].id == message.validator_id) entry = &eligible[i];
  }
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
    if (!binding || binding->validator_id != message.validator_id || !key ||
        binding->public_key != *key) {
      LOG_WARN("REJECTED: View change for view {} naming {} from unbound peer {}", wanted,
               message.validator_id, from_peer);
      return ViewChangeVerdict::Unbound;
    }
  }

  // One request per validator and view; a repeat replaces the earlier one.
  const std::size_t count = view_change_.view_change_messages.with_or_insert(
      wanted, [] { return std::vector<ViewChangeMessage>{}; },
      [&](std::vector<ViewChangeMessage>& list) {
        const auto same = std::find_if(list.begin(), list.end(), [&](const auto& held) {
          return held.validator_id == message.validator_id;
        });
        if (same != list.end()) {
          *same = message;
        } else {
          list.push_back(message);
        }
        // Only validators eligible now count; an ejected one's request stays but is not counted.
        return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const auto& m) {
          for (std::size_t i = 0; i < eligible.size(); ++i) {
            if (eligible[i].id == m.validator_id) return true;
          }
          return false;
        }));
      });
  const std::size_t needed = quorum_size(eligible.size());
  LOG_DEBUG("View change to {} from {}: {}/{} validators", wanted, message.validator_id, count,
            needed);
  if (count < needed) return ViewChangeVerdict::Counted;
  advance_to_view(wanted);
  return ViewChangeVerdict::Advanced;
}

void SimpleBFT::advance_to_view(std::uint64_t view) {
  const std::uint64_t before = raise_view(view);
  if (before >= view) return;
  const std::uint64_t committed = current_height_.load();
  liveness_metrics_.view_change_height.store(committed + 1);
  liveness_metrics_.driver_a.fetch_add(1);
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
