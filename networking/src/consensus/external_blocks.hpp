// The rules by which the engine takes a block proposed by another validator, over plain values:
// the block's view against the current one, and the room its height has for candidates.
// SimpleBFT applies them (external_blocks.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "networking/consensus/driver.hpp"

namespace networking::consensus {

// At the next height, at most kMaxCandidatesPerHeight different blocks from the proposers
// expected to lead their views wait for votes, and beside them at most
// kMaxOtherCandidatesPerHeight from anyone else (a proposer this validator does not see as the
// leader, or a block offered from outside): the others can never crowd out the leader's block.
inline constexpr std::size_t kMaxCandidatesPerHeight = 64;
inline constexpr std::size_t kMaxOtherCandidatesPerHeight = 16;

enum class BlockViewCheck {
  // At the current view or above it, within reach.
  Acceptable,
  // Below the current view.
  Stale,
  // More than kMaxViewChangeAhead views above it: as far ahead as a view-change request may
  // ask, as a proposer free to name any view it leads would move every engine to the top of
  // the range, where view changes end.
  TooFarAhead,
};

constexpr BlockViewCheck check_block_view(std::uint64_t block_view,
                                          std::uint64_t current) noexcept {
  if (block_view < current) return BlockViewCheck::Stale;
  if (block_view - current > kMaxViewChangeAhead) return BlockViewCheck::TooFarAhead;
  return BlockViewCheck::Acceptable;
}

// The blocks pending at one height, by the room they hold: the current view's blocks from
// their views' expected leaders, the current view's others, and all of them (those of views
// below the current one too, which hold no slot, only memory).
struct CandidateCounts {
  std::size_t leaders = 0;
  std::size_t others = 0;
  std::size_t all = 0;
};

enum class CandidateRoom {
  Take,
  // Take it once the blocks of views below the current one at its height are dropped.
  TakeDroppingStale,
  // Its room (the leaders' or the others') is full.
  Full,
};

// The room for a new candidate at a height holding `counts`, from the expected leader or not.
constexpr CandidateRoom candidate_room(const CandidateCounts& counts, bool from_leader) noexcept {
  if (from_leader ? counts.leaders >= kMaxCandidatesPerHeight
                  : counts.others >= kMaxOtherCandidatesPerHeight) {
    return CandidateRoom::Full;
  }
  if (counts.all >= kMaxCandidatesPerHeight + kMaxOtherCandidatesPerHeight) {
    return CandidateRoom::TakeDroppingStale;
  }
  return CandidateRoom::Take;
}

}  // namespace networking::consensus
