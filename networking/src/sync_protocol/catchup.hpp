// Catching up a validator that fell behind: the rules, with no I/O and no clock of their own.
//
// A BlockMessage carries no certificate, so no single peer may decide which chain this
// validator follows. Catch-up therefore moves in windows. For each one it picks a top height
// that enough other validators claim to hold (choose_goal), asks each of them for the block
// there, and takes that block only when `needed` distinct validators give the same hash for it
// (vouched_hash). Below the vouched top every block is fetched from those validators and
// checked on its own (check_fetched_block), then linked top-down by hash, so a block that does
// not belong to the vouched chain is caught at once and blamed on the peer that sent it; the
// bottom of the window must then chain onto this validator's own head. Only a window checked
// end to end is handed out, to be applied and stored before the next one is fetched: memory
// stays within one window however far behind the validator is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "networking/consensus_bridge.hpp"
#include "networking/messages/block.hpp"
#include "networking/sync_protocol/messages.hpp"
#include "platform/bytes.hpp"
#include "platform/digest.hpp"

namespace networking::sync_protocol {

// How many other validators must give one hash at a height before catch-up takes that block:
// the quorum of `eligible_count` validators, or all `others_count` other eligible validators
// when there are fewer of them. With two validators the only other one is trusted alone; with
// no other validator nothing can be vouched for (0).
std::size_t vouchers_needed(std::size_t eligible_count, std::size_t others_count) noexcept;

// What one other eligible validator said of its chain.
struct PeerReport {
  std::string validator_id;
  // The overlay peer the validator answered from; requests go there.
  std::string peer_id;
  std::uint64_t height = 0;
  friend bool operator==(const PeerReport&, const PeerReport&) = default;
};

// The top of the next window and the validators that claim to hold it.
struct CatchupGoal {
  std::uint64_t height = 0;
  // The reports at or above `height`, one per validator, highest first.
  std::vector<PeerReport> sources;
  friend bool operator==(const CatchupGoal&, const CatchupGoal&) = default;
};

// The height the next window reaches from `base_height`: the needed-th highest of the reported
// heights (so at least `needed` validators claim to hold a block there), but at most
// `max_step` heights above the base. A validator reported twice counts once, by its first
// report. None when `needed` is 0 or fewer than `needed` validators report a height above the
// base.
std::optional<CatchupGoal> choose_goal(std::span<const PeerReport> reports, std::size_t needed,
                                       std::uint64_t base_height, std::uint64_t max_step);

// One validator's word on the hash of the block at a height.
struct Vouch {
  std::string validator_id;
  platform::Sha256Digest hash{};
};

// The hash that at least `needed` distinct validators gave, each validator counting once by its
// first word; none when no hash has that many or `needed` is 0. Two hashes cannot both reach
// `needed` when it is more than half of the vouches; otherwise the first to reach it wins.
std::optional<platform::Sha256Digest> vouched_hash(std::span<const Vouch> vouches,
                                                   std::size_t needed);

// What is wrong with a fetched block.
enum class BlockFault {
  // block_hash is not the SHA-256 of block_bytes.
  wrong_hash,
  // block_bytes is not a block, or not in the one encoding the block's hash is taken over.
  bad_encoding,
  // The block is not at the height asked for (its field or the message's).
  wrong_height,
  // The block does not link to its neighbour: its prev_hash, or its own hash where the block
  // above names another.
  broken_chain,
};
std::string_view to_string(BlockFault fault) noexcept;

[[noreturn]] void throw_exception_from_error(BlockFault fault, const boost::source_location& location);

// A block whose hash was checked, with that hash.
struct VerifiedBlock {
  Block block;
  platform::Sha256Digest hash{};
};

// Checks one fetched block, in this order: its hash covers its bytes, the bytes decode to a
// block whose own encoding they are (so block_hash is Block::hash of what is applied), message
// and block are both at `expected_height`, and, when given, its prev_hash is
// `expected_prev_hash`. Returns the decoded block with its hash, or the first fault.
boost::system::result<VerifiedBlock, BlockFault> check_fetched_block(
    const BlockMessage& message, std::uint64_t expected_height,
    std::optional<platform::ByteView> expected_prev_hash = std::nullopt);

// The most heights one window may span: its blocks are held until the whole window is checked.
inline constexpr std::uint64_t kMaxWindowHeights = 10000;

// The limits of one window's fetching.
struct FetchSettings {
  // Range requests out at once; the requests for the top block go to every source at once.
  std::size_t max_in_flight = 4;
  // How long a request may stay unanswered.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(5);
  // A source that times out or answers nothing useful this many times is not asked again.
  std::size_t max_misses = 2;
};

// One request to send: `range` is built with BlockRangeRequest's constructor (50 heights at
// most).
struct RangeAsk {
  std::string peer_id;
  BlockRangeRequest range;
  friend bool operator==(const RangeAsk&, const RangeAsk&) = default;
};

// A peer caught sending a bad block, for the log.
struct BlameNote {
  std::string peer_id;
  std::string validator_id;
  std::uint64_t height = 0;
  BlockFault fault = BlockFault::wrong_hash;
};

// Fetches and checks the blocks (base_height, goal.height]. A state machine: the owner sends
// what poll() returns, hands every answer to on_response() and a lost peer to on_peer_gone(),
// and calls poll() again by next_deadline() at the latest. Time is passed in. Not thread-safe.
//
// First every source is asked for the top block; once `needed` of them give one hash, that
// block is the window's top and the sources that gave another hash are never asked again. Then
// the heights below are asked in ranges of at most 50, top first, from the remaining sources,
// at most max_in_flight at once. A range that times out, comes back short (has_more, a gap) or
// empty is asked again, the rest of it only, preferring another source; a block that fails its
// own checks or does not link to the verified block above it gets its sender struck off and
// everything that sender gave and is not yet verified asked again elsewhere. The window fails
// when the top cannot be vouched for, when no source is left to ask, or when the verified chain
// does not link onto `base_hash` (this validator's own chain differs from the vouched one).
class WindowFetch {
 public:
  enum class State { vouching, fetching, complete, failed };
  enum class Failure { none, no_quorum, no_sources, diverged };

  // `base_hash` is the hash of this validator's block at base_height (32 zero bytes where it
  // has none); `goal.height` is above base_height by at most kMaxWindowHeights (otherwise
  // std::invalid_argument); a `needed` of 0 counts as 1.
  WindowFetch(std::uint64_t base_height, std::vector<std::uint8_t> base_hash, CatchupGoal goal,
              std::size_t needed, FetchSettings settings);

  // Expires the requests whose time is up, then returns the requests to send now.
  std::vector<RangeAsk> poll(std::chrono::steady_clock::time_point now);
  // An answer from `peer_id`; one that matches no request still out is ignored.
  void on_response(std::string_view peer_id, const BlockRangeResponse& response);
  // The peer is gone: what it was asked is asked elsewhere.
  void on_peer_gone(std::string_view peer_id);

  // When poll() must be called at the latest; none when nothing is out.
  std::optional<std::chrono::steady_clock::time_point> next_deadline() const;
  State state() const noexcept { return state_; }
  Failure failure() const noexcept { return failure_; }
  // Why the window failed, for the log.
  const std::string& failure_detail() const noexcept { return detail_; }
  std::uint64_t top_height() const noexcept { return top_height_; }
  // The vouched hash of the top block, once known.
  const std::optional<platform::Sha256Digest>& top_hash() const noexcept { return top_hash_; }
  // The validators that vouched for the top.
  std::vector<std::string> vouchers() const;

  // The peers caught since the last call.
  std::vector<BlameNote> take_blame();
  // Once complete: the blocks base_height + 1 .. top in ascending order; empties the window.
  std::vector<VerifiedBlock> take_blocks();

 private:
  struct Source {
    PeerReport report;
    std::size_t misses = 0;
    std::size_t out = 0;       // requests now out
    bool struck = false;       // sent a bad block, or vouched for another top
    std::optional<platform::Sha256Digest> vouch;
    bool top_answered = false;
  };
  struct Outstanding {
    std::size_t source;
    BlockRangeRequest range;
    std::chrono::steady_clock::time_point deadline;
    bool top = false;
  };
  struct Slot {
    std::optional<VerifiedBlock> block;
    std::size_t source = 0;
  };
  struct Hole {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::optional<std::size_t> avoid;  // the source that last failed it
  };

  std::optional<std::size_t> source_of(std::string_view peer_id) const;
  void miss(std::size_t source);
  void strike(std::size_t source, std::uint64_t height, BlockFault fault);
  void on_top_answer(std::size_t source, const BlockRangeResponse& response);
  void on_range_answer(const Outstanding& asked, const BlockRangeResponse& response);
  void settle_vouching();
  void verify_down();
  void queue_hole(std::uint64_t from, std::uint64_t to, std::optional<std::size_t> avoid);
  void requeue_unverified_of(std::size_t source);
  std::optional<std::size_t> pick_source(std::optional<std::size_t> avoid) const;
  bool usable(std::size_t source) const;
  void fail(Failure failure, std::string detail);
  Slot& slot(std::uint64_t height) { return slots_[height - base_height_ - 1]; }

  std::uint64_t base_height_;
  std::vector<std::uint8_t> base_hash_;
  std::uint64_t top_height_;
  std::size_t needed_;
  FetchSettings settings_;
  State state_ = State::vouching;
  Failure failure_ = Failure::none;
  std::string detail_;

  std::vector<Source> sources_;
  std::vector<Outstanding> out_;
  std::deque<Hole> holes_;
  bool top_asked_ = false;
  std::optional<platform::Sha256Digest> top_hash_;
  // One slot per height of the window, base_height + 1 first.
  std::vector<Slot> slots_;
  // Every height from verified_low_ to the top is verified; the block at verified_low_ - 1
  // must hash to expected_below_.
  std::uint64_t verified_low_;
  std::vector<std::uint8_t> expected_below_;
  // The sources that gave a top hash, in the order they did, and the first top block of each
  // hash given.
  std::vector<std::size_t> vouch_order_;
  std::vector<std::pair<std::size_t, VerifiedBlock>> top_candidates_;
  std::vector<BlameNote> blame_;
};

}  // namespace networking::sync_protocol
