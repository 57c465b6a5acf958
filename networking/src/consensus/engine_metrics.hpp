// The engine's counters of conflicting input and its figures of where the chain stands.
#pragma once

#include <atomic>
#include <cstdint>

namespace networking::consensus {

// Counters of conflicting input: atomics in the engine, incremented by atomic adds, and plain
// numbers when read out one after the other.
template <class Counter>
struct ConflictCounters {
  // A received block conflicts with the chain.
  Counter conflicts_detected{};
  // Competing candidates seen while taking blocks, and rejected at commits.
  Counter competing_candidates{};
  // Future blocks put aside.
  Counter blocks_buffered{};
  // Votes from non-validators, and blocks at committed heights.
  Counter rejected_inputs{};
  friend bool operator==(const ConflictCounters&, const ConflictCounters&) = default;
};
using ConflictMetrics = ConflictCounters<std::atomic<std::uint64_t>>;
using ConflictCounts = ConflictCounters<std::uint64_t>;

// Where the chain stands after commits and view changes; atomics in the engine, plain numbers
// when read out.
template <class Value>
struct LivenessFigures {
  Value last_commit_height{};
  Value last_commit_view{};
  // Kept by the view-change driver as it sees fit.
  Value driver_a{};
  Value commits_after_view_change{};
  // Kept by the view-change driver as it sees fit.
  Value driver_b{};
  // The height from which a commit counts as one after a view change.
  Value view_change_height{};
  Value commit_view{};
  friend bool operator==(const LivenessFigures&, const LivenessFigures&) = default;
};
using LivenessMetrics = LivenessFigures<std::atomic<std::uint64_t>>;
using LivenessValues = LivenessFigures<std::uint64_t>;

// Both records of one engine, each value an atomic of its own: safe from any thread, and read
// out value by value, so a read beside a commit may mix two moments.
struct EngineMetrics {
  ConflictMetrics conflict_metrics;
  LivenessMetrics liveness_metrics;

  ConflictCounts conflicts() const noexcept {
    const ConflictMetrics& m = conflict_metrics;
    return {m.conflicts_detected.load(), m.competing_candidates.load(), m.blocks_buffered.load(),
            m.rejected_inputs.load()};
  }
  LivenessValues liveness() const noexcept {
    const LivenessMetrics& m = liveness_metrics;
    return {m.last_commit_height.load(), m.last_commit_view.load(),
            m.driver_a.load(),           m.commits_after_view_change.load(),
            m.driver_b.load(),           m.view_change_height.load(),
            m.commit_view.load()};
  }
};

}  // namespace networking::consensus
