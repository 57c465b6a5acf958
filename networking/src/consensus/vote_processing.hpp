// The rules by which the engine admits a vote, over plain values: whether its chain id is the
// engine's, and which validator it speaks for. SimpleBFT applies them, with the key check,
// the equivocation check and the tally (vote_processing.cpp).
#pragma once

#include <optional>
#include <string_view>

#include "networking/consensus/simple_bft.hpp"
#include "networking/peer_validator_mapping.hpp"
#include "platform/bytes.hpp"

namespace networking::consensus {

// Whether a vote carrying `vote_chain_id` may count here: the same bytes as `ours`, or any
// when `ours` is all zero (empty included), which means not set yet.
bool chain_id_admits(platform::ByteView vote_chain_id, platform::ByteView ours) noexcept;

// The validator a vote carrying a voter id speaks for.
struct Attribution {
  // The validator's id: its votes, its place in the active set and its health go by it.
  std::string_view validator_id;
  // Its eligible entry, when it has one.
  const ValidatorInfo* entry = nullptr;
  // The mapper's binding of the voter id.
  std::optional<ValidatorIdentityBinding> binding;
};

// This validator for its own id; with a binding (`binding`, the mapper's for the voter id),
// the bound validator when it is eligible, else the eligible entry with the voter id itself;
// without one, the entry with the voter id, else the one validator whose text_b the voter id
// begins. The empty id only for this validator's own. Nothing when none of these holds: every
// voter id is taken for exactly one validator or refused. The result points into `own_id` and
// `eligible`.
std::optional<Attribution> attribute_vote(std::string_view voter_id, std::string_view own_id,
                                          const EligibleValidators& eligible,
                                          std::optional<ValidatorIdentityBinding> binding);

}  // namespace networking::consensus
