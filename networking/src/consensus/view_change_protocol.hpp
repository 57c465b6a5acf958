// The rules of leaving a view whose leader makes no progress, over plain values: who leads,
// when the leader timed out, when a request may go out and for which view, and which received
// requests count. SimpleBFT applies them (view_change_protocol.cpp); the values they take are
// read from it one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "networking/consensus/driver.hpp"
#include "networking/consensus/invariant.hpp"
#include "networking/consensus/quorum_cert.hpp"
#include "networking/consensus/view_change.hpp"
#include "networking/peer_validator_mapping.hpp"
#include "platform/ed25519.hpp"

namespace networking::consensus {

// Fixed parameters of the view-change protocol, announced when an engine is made.
inline constexpr std::chrono::seconds kLeaderTimeout{30};
inline constexpr std::chrono::seconds kViewChangeCooldown{5};

using ViewChangeInstant = std::chrono::steady_clock::time_point;

// The leader rule: of `eligible` validators in list order, the one expected to propose the
// block at `height` in `view` is entry (height + view) mod eligible, the addition wrapping at
// 2^64; none when there is no eligible validator.
constexpr std::optional<std::size_t> leader_index(std::uint64_t height, std::uint64_t view,
                                                  std::size_t eligible) noexcept {
  if (eligible == 0) return std::nullopt;
  return static_cast<std::size_t>((height + view) % eligible);
}

// Whether nothing moved the chain for the leader timeout.
constexpr bool leader_timed_out(ViewChangeInstant now, ViewChangeInstant last_progress) noexcept {
  return !(now - last_progress < kLeaderTimeout);
}

// Whether a request may go out at `now`: none went out within the cooldown.
constexpr bool cooled_down(std::optional<ViewChangeInstant> last_sent,
                           ViewChangeInstant now) noexcept {
  return !last_sent || !(now - *last_sent < kViewChangeCooldown);
}

// The view to ask for from `view`: the one above it, or the highest view others asked for when
// that is higher (a higher request is only a wider promise, and keeps validators a view apart
// from waiting on each other for ever). `view` is below 2^64 - 1.
constexpr std::uint64_t view_to_request(std::uint64_t view,
                                        std::uint64_t highest_asked) noexcept {
  return highest_asked > view + 1 ? highest_asked : view + 1;
}

// Whether this validator's vote in the current view at the next height holds it there (it
// sends the vote again instead of a request): only where holding the voters back keeps one
// certificate per height, with an odd number of eligible validators and no one caught signing
// two blocks. With an even number the half that voted and the half that did not are both
// quorums; once a validator equivocated the quorum rule cannot keep it either.
constexpr bool vote_holds_in_view(bool voted, std::size_t eligible,
                                  bool equivocations_seen) noexcept {
  return voted && eligible % 2 == 1 && !equivocations_seen;
}

// A received request's first check, on its view alone: Stale for the current view or one
// below, TooFarAhead beyond kMaxViewChangeAhead; nothing when it may go on.
constexpr std::optional<ViewChangeVerdict> request_view_verdict(std::uint64_t wanted,
                                                                std::uint64_t current) noexcept {
  if (wanted <= current) return ViewChangeVerdict::Stale;
  if (wanted - current > kMaxViewChangeAhead) return ViewChangeVerdict::TooFarAhead;
  return std::nullopt;
}

// Whether a request naming `validator` counts for it: the overlay peer that delivered it is
// bound to that validator under the key this engine trusts for it.
bool delivered_by_bound_peer(const std::optional<ValidatorIdentityBinding>& binding,
                             std::string_view validator,
                             const std::optional<platform::Ed25519PublicKey>& trusted);

// Whether the sender of a request carrying `highest` has committed beyond `committed`: it may
// have voted at this height before it moved on, so its request says nothing of this height.
inline bool sender_ahead(const std::optional<QuorumCert>& highest,
                            std::uint64_t committed) noexcept {
  return highest && highest->height > committed;
}

// Puts `message` into the requests held for its view, one per validator (a repeat replaces the
// earlier one), and returns how many of them name a validator `eligible(id)` accepts now: an
// ejected validator's request stays but is not counted.
template <class Eligible>
std::size_t record_request(std::vector<ViewChangeMessage>& held, const ViewChangeMessage& message,
                           Eligible&& eligible) {
  std::size_t counted = 0;
  bool replaced = false;
  for (ViewChangeMessage& request : held) {
    if (!replaced && request.validator_id == message.validator_id) {
      request = message;
      replaced = true;
    }
  }
  if (!replaced) held.push_back(message);
  for (const ViewChangeMessage& request : held) {
    if (eligible(std::string_view(request.validator_id))) ++counted;
  }
  if (invariant_checks_enabled()) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      for (std::size_t j = i + 1; j < held.size(); ++j) {
        CONSENSUS_INVARIANT(held[i].validator_id != held[j].validator_id,
                            "two requests of {} held for view {}", held[i].validator_id,
                            message.new_view);
      }
    }
  }
  return counted;
}

}  // namespace networking::consensus
