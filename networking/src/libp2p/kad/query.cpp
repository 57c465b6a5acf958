/*
 * Keeps the bookkeeping of one closest-peers lookup, with no I/O. The constructor seeds the
 * candidate list, which add keeps sorted by XOR distance to the target and trim holds near three
 * times num_results; the caller then loops on next(now) for peers to contact and reports each
 * exchange through on_success, which marks the candidate and merges the closer peers it named, or
 * on_failure, which drops it and remembers it. closest() reads the result.
 */
#include "networking/libp2p/kad/query.hpp"

#include <algorithm>

namespace networking::libp2p::kad {

namespace {
// The list holds this many times num_results (and the requests in flight beyond that).
constexpr std::size_t kCapacityFactor = 3;
}  // namespace

ClosestPeersQuery::ClosestPeersQuery(const Key& target, std::span<const PeerId> seeds,
                                     QueryConfig config, TimePoint now)
    : target_(target),
      config_(config),
      deadline_(now + config.timeout),
      capacity_(std::max<std::size_t>(1, config.num_results) * kCapacityFactor) {
  for (const PeerId& peer : seeds) add(peer);
}

ClosestPeersQuery::Candidate* ClosestPeersQuery::find(const PeerId& peer) {
  const auto it = std::find_if(candidates_.begin(), candidates_.end(),
                               [&](const Candidate& c) { return c.peer == peer; });
  return it == candidates_.end() ? nullptr : &*it;
}

void ClosestPeersQuery::add(const PeerId& peer) {
  // A peer already listed or among the recent failures is ignored, so repeated answers never
  // duplicate or revive a candidate.
  if (find(peer) || std::find(failed_.begin(), failed_.end(), peer) != failed_.end()) return;
  const Distance d = distance(key_of(peer), target_);
  const auto position = std::lower_bound(candidates_.begin(), candidates_.end(), d,
                                         [](const Candidate& c, const Distance& x) { return c.distance < x; });
  candidates_.insert(position, Candidate{d, peer});
  trim();
}

// Drops the farthest candidates beyond the capacity, except those with a request in flight.
void ClosestPeersQuery::trim() {
  // Walks from the far end; waiting and unresponsive candidates are kept even past capacity, so
  // the list can exceed it by the requests in flight.
  for (std::size_t i = candidates_.size(); candidates_.size() > capacity_ && i > 0; --i) {
    const Candidate& c = candidates_[i - 1];
    if (c.state == State::fresh || c.state == State::succeeded) {
      candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }
}

ClosestPeersQuery::Next ClosestPeersQuery::next(TimePoint now) {
  if (finished_) return {Step::finished, std::nullopt};
  // The deadline ends the lookup regardless of what is in flight, and marks it timed out.
  if (now >= deadline_) {
    finished_ = true;
    timed_out_ = true;
    return {Step::finished, std::nullopt};
  }
  std::size_t succeeded = 0;
  std::size_t waiting = 0;
  for (Candidate& c : candidates_) {
    // A request older than peer_timeout becomes unresponsive: it stops counting against
    // parallelism, but a late answer can still make it succeeded.
    if (c.state == State::waiting && now - c.asked >= config_.peer_timeout) c.state = State::unresponsive;
    if (c.state == State::waiting) ++waiting;
  }
  // A closer candidate still answering holds the end back: its answer may be among the results.
  bool closer_waiting = false;
  for (Candidate& c : candidates_) {
    switch (c.state) {
      case State::succeeded:
        // Candidates are scanned nearest first, so num_results successes end the lookup only when
        // no nearer candidate is still waiting; unresponsive ones do not hold it back.
        if (++succeeded >= config_.num_results) {
          if (closer_waiting) return {Step::waiting, std::nullopt};
          finished_ = true;
          return {Step::finished, std::nullopt};
        }
        break;
      case State::fresh:
        // The nearest fresh candidate is asked only while fewer than parallelism requests wait:
        // with parallelism 3 and 3 waiting, the step is waiting.
        if (waiting >= config_.parallelism) return {Step::waiting, std::nullopt};
        c.state = State::waiting;
        c.asked = now;
        return {Step::contact, c.peer};
      case State::waiting:
        closer_waiting = true;
        break;
      case State::unresponsive:
        break;
    }
  }
  // No fresh candidate is left and too few succeeded: the lookup ends only once nothing is waiting
  // or unresponsive, since a late answer may still add peers.
  if (waiting == 0 && std::none_of(candidates_.begin(), candidates_.end(),
                                   [](const Candidate& c) { return c.state == State::unresponsive; })) {
    finished_ = true;
    return {Step::finished, std::nullopt};
  }
  return {Step::waiting, std::nullopt};
}

void ClosestPeersQuery::on_success(const PeerId& peer, std::span<const PeerId> closer) {
  if (finished_) return;
  // Only a candidate with a request out becomes succeeded; an answer from a peer no longer listed
  // still contributes its closer peers.
  if (Candidate* c = find(peer); c && (c->state == State::waiting || c->state == State::unresponsive)) {
    c->state = State::succeeded;
  }
  for (const PeerId& p : closer) add(p);
}

void ClosestPeersQuery::on_failure(const PeerId& peer) {
  std::erase_if(candidates_, [&](const Candidate& c) { return c.peer == peer; });
  // failed_ is held to capacity by dropping its oldest entry, so a peer that failed long ago can
  // be added again.
  if (failed_.size() >= capacity_) failed_.erase(failed_.begin());
  failed_.push_back(peer);
}

std::vector<PeerId> ClosestPeersQuery::closest() const {
  std::vector<PeerId> out;
  for (const Candidate& c : candidates_) {
    // Only succeeded candidates count, in list order, so these are the nearest peers that
    // answered.
    if (out.size() >= config_.num_results) break;
    if (c.state == State::succeeded) out.push_back(c.peer);
  }
  return out;
}

std::size_t ClosestPeersQuery::in_flight() const noexcept {
  return static_cast<std::size_t>(std::count_if(candidates_.begin(), candidates_.end(), [](const Candidate& c) {
    // Unresponsive candidates still count as in flight, since their answers may yet arrive.
    return c.state == State::waiting || c.state == State::unresponsive;
  }));
}

}  // namespace networking::libp2p::kad
