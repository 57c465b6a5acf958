#include "networking/sync_protocol/catchup.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "networking/consensus/quorum_cert.hpp"

namespace networking::sync_protocol {

namespace {

bool same_bytes(platform::ByteView a, platform::ByteView b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

std::size_t vouchers_needed(std::size_t eligible_count, std::size_t others_count) noexcept {
  if (others_count == 0) return 0;
  return std::min(consensus::quorum_size(eligible_count), others_count);
}

std::optional<CatchupGoal> choose_goal(std::span<const PeerReport> reports, std::size_t needed,
                                       std::uint64_t base_height, std::uint64_t max_step) {
  if (needed == 0) return std::nullopt;
  std::vector<PeerReport> above;
  std::vector<std::string_view> seen;
  for (const PeerReport& report : reports) {
    if (std::find(seen.begin(), seen.end(), report.validator_id) != seen.end()) continue;
    seen.push_back(report.validator_id);
    if (report.height > base_height) above.push_back(report);
  }
  if (above.size() < needed) return std::nullopt;
  std::stable_sort(above.begin(), above.end(),
                   [](const PeerReport& a, const PeerReport& b) { return a.height > b.height; });
  CatchupGoal goal;
  goal.height = std::min(above[needed - 1].height, saturating_add(base_height, std::max<std::uint64_t>(max_step, 1)));
  for (PeerReport& report : above) {
    if (report.height >= goal.height) goal.sources.push_back(std::move(report));
  }
  return goal;
}

std::optional<platform::Sha256Digest> vouched_hash(std::span<const Vouch> vouches,
                                                   std::size_t needed) {
  if (needed == 0) return std::nullopt;
  std::vector<std::string_view> seen;
  std::vector<std::pair<platform::Sha256Digest, std::size_t>> counts;
  for (const Vouch& vouch : vouches) {
    if (std::find(seen.begin(), seen.end(), vouch.validator_id) != seen.end()) continue;
    seen.push_back(vouch.validator_id);
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& entry) { return entry.first == vouch.hash; });
    if (it == counts.end()) it = counts.insert(counts.end(), {vouch.hash, 0});
    if (++it->second >= needed) return it->first;
  }
  return std::nullopt;
}

std::string_view to_string(BlockFault fault) noexcept {
  switch (fault) {
    case BlockFault::wrong_hash: return "its hash does not cover its bytes";
    case BlockFault::bad_encoding: return "its bytes are not a block in its encoding";
    case BlockFault::wrong_height: return "it is not at the height asked for";
    case BlockFault::broken_chain: return "it is not on the vouched chain";
  }
  return "unknown fault";
}

void throw_exception_from_error(BlockFault fault, const boost::source_location&) {
  throw std::runtime_error(std::string(to_string(fault)));
}

boost::system::result<VerifiedBlock, BlockFault> check_fetched_block(
    const BlockMessage& message, std::uint64_t expected_height,
    std::optional<platform::ByteView> expected_prev_hash) {
  const platform::Sha256Digest hash = platform::sha256(message.block_bytes);
  if (!same_bytes(hash, message.block_hash)) return BlockFault::wrong_hash;
  auto decoded = Block::decode(message.block_bytes);
  if (!decoded) return BlockFault::bad_encoding;
  // The hash is taken over the encoding: bytes in any other form (a time with an offset,
  // bytes after the block) would make the applied block another one than the one vouched for.
  if (decoded->encoded_size() != message.block_bytes.size() ||
      !same_bytes(decoded->encode(), message.block_bytes)) {
    return BlockFault::bad_encoding;
  }
  if (message.height != expected_height || decoded->height != expected_height) {
    return BlockFault::wrong_height;
  }
  if (expected_prev_hash && !same_bytes(decoded->prev_hash, *expected_prev_hash)) {
    return BlockFault::broken_chain;
  }
  return VerifiedBlock{std::move(*decoded), hash};
}

// --- WindowFetch ---

WindowFetch::WindowFetch(std::uint64_t base_height, std::vector<std::uint8_t> base_hash,
                         CatchupGoal goal, std::size_t needed, FetchSettings settings)
    : base_height_(base_height),
      base_hash_(std::move(base_hash)),
      top_height_(goal.height),
      needed_(std::max<std::size_t>(needed, 1)),
      settings_(settings),
      verified_low_(goal.height) {
  if (goal.height <= base_height || goal.height - base_height > kMaxWindowHeights) {
    throw std::invalid_argument("a window must reach above its base, by at most kMaxWindowHeights");
  }
  settings_.max_in_flight = std::max<std::size_t>(settings_.max_in_flight, 1);
  settings_.max_misses = std::max<std::size_t>(settings_.max_misses, 1);
  for (PeerReport& report : goal.sources) {
    Source source;
    source.report = std::move(report);
    sources_.push_back(std::move(source));
  }
  slots_.resize(goal.height - base_height);
}

std::optional<std::size_t> WindowFetch::source_of(std::string_view peer_id) const {
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].report.peer_id == peer_id) return i;
  }
  return std::nullopt;
}

bool WindowFetch::usable(std::size_t source) const {
  return !sources_[source].struck && sources_[source].misses < settings_.max_misses;
}

std::vector<std::string> WindowFetch::vouchers() const {
  std::vector<std::string> ids;
  if (!top_hash_) return ids;
  for (const Source& source : sources_) {
    if (source.vouch == top_hash_) ids.push_back(source.report.validator_id);
  }
  return ids;
}

std::vector<BlameNote> WindowFetch::take_blame() { return std::exchange(blame_, {}); }

std::vector<VerifiedBlock> WindowFetch::take_blocks() {
  std::vector<VerifiedBlock> blocks;
  if (state_ != State::complete) return blocks;
  blocks.reserve(slots_.size());
  for (Slot& slot : slots_) blocks.push_back(std::move(*slot.block));
  slots_.clear();
  return blocks;
}

std::optional<std::chrono::steady_clock::time_point> WindowFetch::next_deadline() const {
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const Outstanding& out : out_) {
    if (!earliest || out.deadline < *earliest) earliest = out.deadline;
  }
  return earliest;
}

void WindowFetch::fail(Failure failure, std::string detail) {
  state_ = State::failed;
  failure_ = failure;
  detail_ = std::move(detail);
  out_.clear();
  holes_.clear();
  slots_.clear();
}

void WindowFetch::miss(std::size_t source) { ++sources_[source].misses; }

void WindowFetch::strike(std::size_t source, std::uint64_t height, BlockFault fault) {
  Source& struck = sources_[source];
  if (!struck.struck) {
    struck.struck = true;
    blame_.push_back({struck.report.peer_id, struck.report.validator_id, height, fault});
  }
  // Whatever else it was asked is asked elsewhere; its late answers are ignored.
  for (auto it = out_.begin(); it != out_.end();) {
    if (it->source != source) {
      ++it;
      continue;
    }
    if (it->top) {
      struck.top_answered = true;
    } else {
      queue_hole(it->range.from_height, it->range.to_height, source);
    }
    --struck.out;
    it = out_.erase(it);
  }
  requeue_unverified_of(source);
}

void WindowFetch::requeue_unverified_of(std::size_t source) {
  // Heights at and above verified_low_ are proven; below it nothing of this source is.
  std::optional<std::uint64_t> run_start;
  for (std::uint64_t height = base_height_ + 1; height <= verified_low_; ++height) {
    const bool drop = height < verified_low_ && slot(height).block && slot(height).source == source;
    if (drop) {
      slot(height).block.reset();
      if (!run_start) run_start = height;
      continue;
    }
    if (run_start) {
      queue_hole(*run_start, height - 1, source);
      run_start.reset();
    }
  }
}

void WindowFetch::queue_hole(std::uint64_t from, std::uint64_t to, std::optional<std::size_t> avoid) {
  // Asked again before the rest: the verification waits on it more often than not. Cut into
  // request-sized pieces, the highest first.
  std::vector<Hole> pieces;
  for (std::uint64_t start = from; start <= to;) {
    const BlockRangeRequest range(start, to);
    pieces.push_back({range.from_height, range.to_height, avoid});
    if (range.to_height == to) break;
    start = range.to_height + 1;
  }
  for (const Hole& piece : pieces) holes_.push_front(piece);
}

std::optional<std::size_t> WindowFetch::pick_source(std::optional<std::size_t> avoid) const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (!usable(i)) continue;
    if (!best) {
      best = i;
      continue;
    }
    const bool avoided = avoid == i;
    const bool best_avoided = avoid == *best;
    if (avoided != best_avoided) {
      if (best_avoided) best = i;
      continue;
    }
    if (sources_[i].out < sources_[*best].out) best = i;
  }
  return best;
}

std::vector<RangeAsk> WindowFetch::poll(std::chrono::steady_clock::time_point now) {
  std::vector<RangeAsk> asks;
  if (state_ == State::complete || state_ == State::failed) return asks;

  for (auto it = out_.begin(); it != out_.end();) {
    if (it->deadline > now) {
      ++it;
      continue;
    }
    Source& source = sources_[it->source];
    --source.out;
    miss(it->source);
    if (it->top) {
      source.top_answered = true;
    } else {
      queue_hole(it->range.from_height, it->range.to_height, it->source);
    }
    it = out_.erase(it);
  }

  if (state_ == State::vouching) {
    if (!top_asked_) {
      top_asked_ = true;
      for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (!usable(i)) continue;
        const BlockRangeRequest range(top_height_, top_height_);
        out_.push_back({i, range, now + settings_.request_timeout, true});
        ++sources_[i].out;
        asks.push_back({sources_[i].report.peer_id, range});
      }
    }
    settle_vouching();
    if (state_ != State::fetching) return asks;
  }

  const auto in_flight = [this] {
    return static_cast<std::size_t>(
        std::count_if(out_.begin(), out_.end(), [](const Outstanding& out) { return !out.top; }));
  };
  while (in_flight() < settings_.max_in_flight && !holes_.empty()) {
    Hole hole = holes_.front();
    // Heights that are held or proven meanwhile need no asking.
    const auto held = [this](std::uint64_t height) {
      return height >= verified_low_ || slot(height).block.has_value();
    };
    while (hole.from <= hole.to && held(hole.from)) ++hole.from;
    while (hole.to >= hole.from && held(hole.to)) --hole.to;
    if (hole.from > hole.to) {
      holes_.pop_front();
      continue;
    }
    const auto source = pick_source(hole.avoid);
    if (!source) break;
    holes_.pop_front();
    const BlockRangeRequest range(hole.from, hole.to);
    out_.push_back({*source, range, now + settings_.request_timeout, false});
    ++sources_[*source].out;
    asks.push_back({sources_[*source].report.peer_id, range});
  }
  if (in_flight() == 0 && state_ == State::fetching) {
    if (!holes_.empty()) {
      fail(Failure::no_sources, "no peer left to ask for heights " + std::to_string(holes_.front().from) +
                                    " to " + std::to_string(holes_.front().to));
    } else {
      fail(Failure::no_sources, "nothing left to ask below height " + std::to_string(verified_low_));
    }
  }
  return asks;
}

void WindowFetch::on_response(std::string_view peer_id, const BlockRangeResponse& response) {
  if (state_ == State::complete || state_ == State::failed) return;
  const auto source = source_of(peer_id);
  if (!source) return;
  const auto it = std::find_if(out_.begin(), out_.end(), [&](const Outstanding& out) {
    return out.source == *source && out.range.from_height == response.from_height;
  });
  if (it == out_.end()) return;
  const Outstanding asked = *it;
  out_.erase(it);
  --sources_[*source].out;
  if (asked.top) {
    on_top_answer(*source, response);
  } else {
    on_range_answer(asked, response);
  }
  if (state_ == State::vouching) settle_vouching();
  if (state_ == State::fetching) verify_down();
}

void WindowFetch::on_peer_gone(std::string_view peer_id) {
  if (state_ == State::complete || state_ == State::failed) return;
  const auto source = source_of(peer_id);
  if (!source) return;
  Source& gone = sources_[*source];
  gone.misses = settings_.max_misses;
  for (auto it = out_.begin(); it != out_.end();) {
    if (it->source != *source) {
      ++it;
      continue;
    }
    if (it->top) {
      gone.top_answered = true;
    } else {
      queue_hole(it->range.from_height, it->range.to_height, *source);
    }
    --gone.out;
    it = out_.erase(it);
  }
  if (state_ == State::vouching) settle_vouching();
}

void WindowFetch::on_top_answer(std::size_t source, const BlockRangeResponse& response) {
  Source& from = sources_[source];
  from.top_answered = true;
  if (response.blocks.empty()) {
    miss(source);
    return;
  }
  auto checked = check_fetched_block(response.blocks.front(), top_height_);
  if (!checked) {
    strike(source, top_height_, checked.error());
    return;
  }
  if (state_ != State::vouching) {
    // Late: it agrees with the vouched top or it is on another chain.
    if (checked->hash == top_hash_) {
      from.vouch = checked->hash;
    } else {
      strike(source, top_height_, BlockFault::broken_chain);
    }
    return;
  }
  from.vouch = checked->hash;
  vouch_order_.push_back(source);
  const bool known = std::any_of(top_candidates_.begin(), top_candidates_.end(),
                                 [&](const auto& entry) { return entry.second.hash == checked->hash; });
  if (!known) top_candidates_.emplace_back(source, std::move(*checked));
}

void WindowFetch::settle_vouching() {
  std::vector<Vouch> vouches;
  for (const std::size_t source : vouch_order_) {
    vouches.push_back({sources_[source].report.validator_id, *sources_[source].vouch});
  }
  if (const auto hash = vouched_hash(vouches, needed_)) {
    top_hash_ = *hash;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (sources_[i].vouch && *sources_[i].vouch != *hash) strike(i, top_height_, BlockFault::broken_chain);
    }
    for (auto& [source, block] : top_candidates_) {
      if (block.hash != *hash) continue;
      expected_below_.assign(block.block.prev_hash.begin(), block.block.prev_hash.end());
      slot(top_height_) = Slot{std::move(block), source};
      break;
    }
    top_candidates_.clear();
    verified_low_ = top_height_;
    state_ = State::fetching;
    if (top_height_ - 1 > base_height_) queue_hole(base_height_ + 1, top_height_ - 1, std::nullopt);
    verify_down();
    return;
  }
  // Give up as soon as no hash can reach `needed` with the answers still to come.
  std::size_t pending = 0;
  for (const Source& source : sources_) {
    if (!source.top_answered && !source.struck && source.out > 0) ++pending;
  }
  std::size_t best = 0;
  for (const Vouch& vouch : vouches) {
    const auto count = static_cast<std::size_t>(std::count_if(
        vouches.begin(), vouches.end(), [&](const Vouch& other) { return other.hash == vouch.hash; }));
    best = std::max(best, count);
  }
  if (best + pending < needed_) {
    fail(Failure::no_quorum, "no block hash at height " + std::to_string(top_height_) + " is given by " +
                                 std::to_string(needed_) + " validators (" +
                                 std::to_string(vouches.size()) + " gave one, " +
                                 std::to_string(sources_.size()) + " asked)");
  }
}

void WindowFetch::on_range_answer(const Outstanding& asked, const BlockRangeResponse& response) {
  const std::size_t source = asked.source;
  if (sources_[source].struck) return;
  std::uint64_t next = asked.range.from_height;
  bool progress = false;
  for (const BlockMessage& message : response.blocks) {
    if (next > asked.range.to_height || message.height != next) break;  // the rest is asked again
    if (next >= verified_low_ || slot(next).block) {
      ++next;
      continue;
    }
    auto checked = check_fetched_block(message, next);
    if (!checked) {
      queue_hole(next, asked.range.to_height, source);
      strike(source, next, checked.error());
      return;
    }
    slot(next) = Slot{std::move(*checked), source};
    progress = true;
    ++next;
  }
  if (progress) sources_[source].misses = 0;
  if (next <= asked.range.to_height) {
    // A short answer (has_more, or a gap): the rest is asked again, elsewhere when this one
    // gave nothing at all.
    if (!progress) miss(source);
    queue_hole(next, asked.range.to_height, progress ? std::nullopt : std::optional<std::size_t>(source));
  }
}

void WindowFetch::verify_down() {
  while (state_ == State::fetching) {
    if (verified_low_ == base_height_ + 1) {
      const Block& bottom = slot(verified_low_).block->block;
      if (same_bytes(bottom.prev_hash, base_hash_)) {
        state_ = State::complete;
        out_.clear();
        holes_.clear();
      } else {
        fail(Failure::diverged, "the vouched chain does not link onto our block at height " +
                                    std::to_string(base_height_));
      }
      return;
    }
    const std::uint64_t height = verified_low_ - 1;
    Slot& below = slot(height);
    if (!below.block) return;
    if (!same_bytes(below.block->hash, expected_below_)) {
      strike(below.source, height, BlockFault::broken_chain);
      continue;
    }
    verified_low_ = height;
    expected_below_.assign(below.block->block.prev_hash.begin(), below.block->block.prev_hash.end());
  }
}

}  // namespace networking::sync_protocol
