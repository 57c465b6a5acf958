// The picture of a consensus engine that a snapshot carries.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/digest.hpp"
#include "platform/ed25519.hpp"

namespace networking::consensus {

// A plain value. Its byte form, and what a restoring node does with the keys and recent hashes,
// belong to whoever stores and ships snapshots; the restores read only height, view and head.
struct SnapshotState {
  // The committed height and the view at the time of the export.
  std::uint64_t height = 0;
  std::uint64_t view = 0;
  // The hash of the finalized block at `height`; all zero when the engine holds none there.
  platform::Sha256Digest head_hash{};
  // One per entry of the validator list, in list order: its id and the key registered for it
  // (all zero when none is).
  std::vector<std::pair<std::string, platform::Ed25519PublicKey>> validator_keys;
  // (height, hash) of each finalized block among the ten heights up to `height`, ascending;
  // heights without a block are left out.
  std::vector<std::pair<std::uint64_t, platform::Sha256Digest>> recent_block_hashes;

  friend bool operator==(const SnapshotState&, const SnapshotState&) = default;
};

}  // namespace networking::consensus
