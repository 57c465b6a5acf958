// A deterministic simulation of validators running the consensus engine: one io_context and one
// thread, a virtual clock, a seeded network that delays, reorders, duplicates and drops what
// the engines send each other in its binary record form, and an invariant checker run after
// every delivered message.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace networking::consensus_sim {

enum class Fault {
  // A hostile network that still delivers everything.
  None,
  // Messages are also dropped: the leader timeout and the view change keep the chain going.
  Drops,
  // The leader of an early height crashes; it comes back later from its store and catches up.
  LeaderCrash,
  // A minority is cut off for a while and commits nothing; after healing everyone agrees.
  Partition,
  // A block with the top view from a validator that is not the leader.
  TopViewBlock,
  // A flood of blocks far above the chain.
  FutureFlood,
  // Votes signed with outside keys, under the empty id, a prefix of an id, a listed id.
  ForgedVotes,
  // One validator, as leader, proposes two blocks at one height and view and signs both, each
  // shown first to one part of the others. It is detected and ejected everywhere; where both
  // blocks gather a certificate the chain forks, and the checker asks for accountability there
  // (each certificate carries one of its two votes) instead of agreement.
  Equivocator,
  // A validator loses its machine; a fresh engine with an empty store resumes from a snapshot
  // exported by a peer and follows the chain from there.
  SnapshotJoin,
};

std::string_view to_string(Fault fault) noexcept;

struct SimConfig {
  std::size_t validators = 4;
  std::uint64_t blocks = 200;
  std::uint64_t seed = 1;
  Fault fault = Fault::None;
  // Each delivery takes up to this long; the order of deliveries follows from the delays.
  std::chrono::milliseconds max_delay{40};
  // Percent chances per delivery.
  unsigned duplicate_percent = 5;
  unsigned drop_percent = 0;
  // Virtual time after which the run fails if the target height is not reached by everyone.
  std::chrono::seconds time_limit{3600};
  // At the end, one store is closed and read again from outside with RocksDB's ldb tool: every
  // height, each block's hash and the height marker.
  bool ldb_check = false;
};

struct SimResult {
  bool ok = false;
  // The first broken invariant, with the seed and a command that replays the run.
  std::string failure;
  std::uint64_t messages = 0;
  std::uint64_t faults_injected = 0;
  std::uint64_t invariant_checks = 0;
  std::uint64_t view_changes = 0;
  std::uint64_t final_height = 0;
  std::chrono::milliseconds virtual_time{0};
  // Heights at which honest engines committed different blocks (only with an equivocator), and
  // honest engines left on a branch too small to reach a quorum on its own.
  std::uint64_t forks = 0;
  std::uint64_t stranded = 0;
  // Whether the ldb check ran (false when the tool is not installed).
  bool ldb_checked = false;
  // Signatures checked by OpenSSL, and checks answered from the run's memory of them.
  std::uint64_t signatures_verified = 0;
  std::uint64_t signatures_remembered = 0;
  // A digest of the run: every event taken from the queue (its time, kind, ends and bytes) and
  // every commit recorded (node, height, hash), in order. Two runs with the same digest went the
  // same way, event for event.
  std::uint64_t digest = 0;
};

// Each distinct (key, message, signature) is checked once per run and remembered after
// (verify_memo.hpp); the run is otherwise what it would be without.
SimResult run_simulation(const SimConfig& config);

// The same engines and drivers on a thread pool with the real clock and no store, each message
// handed straight to its receivers in its binary record form; for races (under TSan) and for
// throughput. Fails on any disagreement or a missed target within `time_limit`.
struct ThreadedResult {
  bool ok = false;
  std::string failure;
  std::uint64_t height = 0;
  std::uint64_t votes_processed = 0;
  std::chrono::nanoseconds elapsed{0};
};
ThreadedResult run_threaded(std::size_t validators, std::uint64_t blocks, unsigned workers,
                            std::chrono::seconds time_limit = std::chrono::seconds(60));

// "consensus_sim --validators 4 --blocks 200 --seed 7 --fault drops"
std::string replay_command(const SimConfig& config);

}  // namespace networking::consensus_sim
