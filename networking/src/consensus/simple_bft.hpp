// The validator's consensus engine: a leader-based chain of blocks committed by a simple-majority
// quorum of signed votes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "networking/consensus/block_buffer.hpp"
#include "networking/consensus/consensus_protocol.hpp"
#include "networking/consensus/driver.hpp"
#include "networking/consensus/engine_metrics.hpp"
#include "networking/consensus/equivocation.hpp"
#include "networking/consensus/external_blocks.hpp"
#include "networking/consensus/locked.hpp"
#include "networking/consensus/own_vote_log.hpp"
#include "networking/consensus/proposal_queues.hpp"
#include "networking/consensus/quorum_cert.hpp"
#include "networking/consensus/shared_block.hpp"
#include "networking/consensus/snapshot_state.hpp"
#include "networking/consensus/view_change.hpp"
#include "networking/consensus/view_change_protocol.hpp"
#include "networking/consensus/vote.hpp"
#include "networking/consensus/vote_tally.hpp"
#include "networking/credit_ledger.hpp"
#include "networking/health_registry.hpp"
#include "networking/messages/block.hpp"
#include "networking/messages/validator_info.hpp"
#include "networking/peer_validator_mapping.hpp"
#include "platform/broadcast.hpp"
#include "platform/channel.hpp"
#include "platform/digest.hpp"
#include "platform/ed25519.hpp"
#include "platform/lockfree_queue.hpp"
#include "platform/sharded_map.hpp"

namespace networking::consensus {

// The engine's parts, each with its rules and the limits of what others can make it hold:
// vote_tally.hpp (pending blocks and their certificates), block_buffer.hpp (blocks ahead of
// the chain), external_blocks.hpp (the room for candidates), view_change_protocol.hpp (the
// leader rule and view-change requests), proposal_queues.hpp (what the next proposal carries)
// and engine_metrics.hpp.

inline constexpr std::size_t kVoteQueueCapacity = 1000;
inline constexpr std::size_t kBlockBroadcastCapacity = 100;
inline constexpr std::size_t kVoteBroadcastCapacity = 1000;
inline constexpr std::size_t kViewChangeBroadcastCapacity = 100;

// The clocks the engine reads: the monotonic one for progress and ages, UTC for the times it
// writes into records. A simulation hands in virtual clocks; each source may be called from any
// thread the engine's operations run on.
struct EngineClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> utc = [] {
    return std::chrono::system_clock::now();
  };
};

// What apply_external_block did with a block.
struct BlockApplyResult {
  // More than one height ahead: put aside until the chain gets there.
  struct Buffered {
    std::uint64_t height = 0;
    std::uint64_t committed_height = 0;
    friend bool operator==(const Buffered&, const Buffered&) = default;
  };
  // Does not chain onto the last committed block.
  struct Conflict {
    std::vector<std::uint8_t> expected_prev_hash;
    std::vector<std::uint8_t> received_prev_hash;
    std::uint64_t height = 0;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  // The height is committed already (by this block or another).
  struct AlreadyCommitted {
    std::uint64_t height = 0;
    friend bool operator==(const AlreadyCommitted&, const AlreadyCommitted&) = default;
  };
  // Refused: a stale view, or a limit of what the engine holds.
  struct Rejected {
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  // Pending, now or before: the votes its entry holds (1 when the entry is gone already) and
  // the quorum of the eligible validators.
  struct PendingVotes {
    std::uint64_t votes = 0;
    std::uint64_t needed = 0;
    friend bool operator==(const PendingVotes&, const PendingVotes&) = default;
  };

  std::variant<Buffered, Conflict, AlreadyCommitted, Rejected, PendingVotes> value;

  friend bool operator==(const BlockApplyResult&, const BlockApplyResult&) = default;
};

// View-change bookkeeping; the view-change driver owns all but the first and last field.
struct ViewChangeState {
  using Instant = std::chrono::steady_clock::time_point;
  explicit ViewChangeState(Instant now) : last_progress(now) {}

  // The last commit, catch-up block, view jump or restore.
  Locked<Instant> last_progress;
  Locked<std::optional<Instant>> view_change_started_at;
  platform::ShardedMap<std::uint64_t, std::vector<ViewChangeMessage>> view_change_messages;
  Locked<bool> view_change_in_progress{false};
  Locked<std::optional<Instant>> last_view_change_at;
  // When the leader was found to have timed out; cleared by progress.
  Locked<std::optional<Instant>> timeout_detected_at;
};

// The validators allowed to lead and vote: the entries of one snapshot of the validator list,
// in list order, with at least the minimum stake, not ejected and with a usable endpoint. Holds
// the snapshot and indices into it, so building it copies no text.
class EligibleValidators {
 public:
  EligibleValidators(std::shared_ptr<const std::vector<ValidatorInfo>> validators,
                     std::vector<std::uint32_t> indices)
      : validators_(std::move(validators)), indices_(std::move(indices)) {}

  std::size_t size() const noexcept { return indices_.size(); }
  bool empty() const noexcept { return indices_.empty(); }
  const ValidatorInfo& operator[](std::size_t i) const { return (*validators_)[indices_[i]]; }

  // The first eligible entry whose id is `id`; none when no eligible entry has it.
  const ValidatorInfo* find(std::string_view id) const noexcept {
    for (std::uint32_t index : indices_) {
      if ((*validators_)[index].id == id) return &(*validators_)[index];
    }
    return nullptr;
  }

  // The validator expected to propose the block at `height` in `view`: entry (height + view)
  // mod n, the addition wrapping at 2^64; none when the list is empty.
  const ValidatorInfo* proposer(std::uint64_t height, std::uint64_t view) const noexcept {
    const std::optional<std::size_t> index = leader_index(height, view, indices_.size());
    return index ? &(*this)[*index] : nullptr;
  }

 private:
  std::shared_ptr<const std::vector<ValidatorInfo>> validators_;
  std::vector<std::uint32_t> indices_;
};

// The receiving ends handed to whoever makes an engine: its own votes (for the driver to pass
// to vote processing) and one receiver of each broadcast.
struct EngineReceivers {
  platform::ChannelReceiver<CommitVote> votes;
  platform::BroadcastReceiver<SharedBlock> blocks;
  platform::BroadcastReceiver<CommitVote> vote_broadcast;
  platform::BroadcastReceiver<ViewChangeMessage> view_changes;
  platform::BroadcastReceiver<SharedBlock> blocks_out;
};

// One shared object, always held through a std::shared_ptr. Every part of its state has its own
// lock, sharded map or atomic, each held for one read or write only: no lock spans two steps
// of an operation and no operation waits, so operations run concurrently on any thread (except
// set_health_registry, which comes before the engine is shared). Its one task, the hand-over of
// an own vote to the vote queue, runs on the executor given to create(); a simulation passes
// one executor and virtual clocks to many engines and runs them all on one thread.
class SimpleBFT : public ConsensusProtocol {
  struct Token {};

 public:
  // A new engine at height 0 and view 0 with no blocks, no certificates and an unset chain id,
  // and the receiving ends of its queue and broadcasts. Without a signing key it casts no votes.
  // Stops the process if the validator mapper's HTTP client cannot be made.
  static std::pair<std::shared_ptr<SimpleBFT>, EngineReceivers> create(
      std::string validator_id, std::optional<platform::Ed25519SigningKey> signing_key,
      std::vector<ValidatorInfo> validators, std::int64_t min_stake,
      std::shared_ptr<CreditLedger> credit_ledger, boost::asio::any_io_executor executor,
      EngineClock clock = {});

  SimpleBFT(Token, std::string validator_id, std::optional<platform::Ed25519SigningKey> signing_key,
            std::vector<ValidatorInfo> validators, std::int64_t min_stake,
            std::shared_ptr<CreditLedger> credit_ledger, boost::asio::any_io_executor executor,
            EngineClock clock, platform::ChannelSender<CommitVote> vote_tx);
  SimpleBFT(const SimpleBFT&) = delete;
  SimpleBFT& operator=(const SimpleBFT&) = delete;

  // --- State ---

  const std::string& validator_id() const noexcept { return validator_id_; }
  std::int64_t min_stake() const noexcept { return min_stake_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  const EngineClock& clock() const noexcept { return clock_; }
  PeerValidatorMapper& peer_mapper() noexcept { return peer_mapper_; }
  EquivocationTracker& equivocation_tracker() noexcept { return equivocation_tracker_; }
  const std::shared_ptr<CreditLedger>& credit_ledger() const noexcept { return credit_ledger_; }
  const std::shared_ptr<HealthRegistry>& health_registry() const noexcept {
    return health_registry_;
  }

  // 32 zero bytes until set_chain_id.
  std::vector<std::uint8_t> get_chain_id() const { return chain_id_.get(); }
  void set_chain_id(std::vector<std::uint8_t> chain_id);
  // The height of the last committed block.
  std::uint64_t get_current_height() const noexcept { return current_height_.load(); }
  std::uint64_t get_current_view() const noexcept { return current_view_.load(); }
  std::vector<ValidatorInfo> get_validators() const { return *validators_.get(); }
  std::optional<Block> get_block(std::uint64_t height) const;
  std::optional<QuorumCert> get_quorum_cert(std::uint64_t height) const {
    return quorum_certs_.get(height);
  }
  // A copy of the pending entry for (height, hash).
  std::optional<PendingBlock> get_pending_block(std::uint64_t height,
                                                const platform::Sha256Digest& hash) const {
    return pending_blocks_.get(PendingKey{height, hash});
  }
  // The hash this validator voted for at (height, view), if it did.
  std::optional<platform::Sha256Digest> get_own_vote(std::uint64_t height,
                                                     std::uint64_t view) const {
    return own_votes_.get(HeightView{height, view});
  }
  std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> get_prev_hash_override()
      const {
    return prev_hash_override_.get();
  }
  std::chrono::steady_clock::time_point get_last_progress() const {
    return view_change_.last_progress.get();
  }
  std::chrono::steady_clock::time_point get_last_block_time() const {
    return last_block_time_.get();
  }

  // Momentary counts, taken shard by shard.
  std::size_t get_qc_count() const { return quorum_certs_.size(); }
  std::size_t get_pending_blocks_count() const { return pending_blocks_.size(); }
  std::size_t get_finalized_blocks_count() const { return finalized_blocks_.size(); }
  std::size_t get_buffered_blocks_count() const;
  std::size_t get_connected_peers_count() const { return active_validators_.size(); }
  std::size_t get_pending_updates_count() const { return queues_.pending_updates_count(); }
  ConflictCounts get_conflict_metrics() const { return metrics_.conflicts(); }
  LivenessValues get_liveness_metrics() const { return metrics_.liveness(); }
  std::vector<EquivocationEvidence> get_equivocation_evidence() const {
    return equivocation_tracker_.get_equivocations();
  }

  std::optional<ValidatorIdentityBinding> get_validator_binding(std::string_view id) const {
    return peer_mapper_.lookup_by_voter_id(id);
  }
  // The own id, or an id the mapper finds a binding for.
  bool is_mapped_validator(std::string_view id) const;
  bool is_validator_ejected(std::string_view id) const {
    return equivocation_tracker_.is_ejected(id);
  }

  platform::BroadcastReceiver<SharedBlock> subscribe_blocks() const {
    return block_tx_.subscribe();
  }
  platform::BroadcastReceiver<CommitVote> subscribe_votes() const {
    return vote_broadcast_tx_.subscribe();
  }
  platform::BroadcastReceiver<ViewChangeMessage> subscribe_view_changes() const {
    return view_change_tx_.subscribe();
  }

  // Payload waiting for the block producer.
  void queue_credit_update(CreditUpdate update) { queues_.queue_credit_update(std::move(update)); }
  void queue_session_record(SessionRecord record) {
    queues_.queue_session_record(std::move(record));
  }

  // Inserts or replaces the key of `id` that votes are checked against.
  void register_validator_pubkey(std::string_view id, const platform::Ed25519PublicKey& key);
  std::optional<platform::Ed25519PublicKey> get_validator_pubkey(std::string_view id) const {
    return validator_pubkeys_.get(id);
  }

  // The chain moved: progress is now and no leader timeout stands.
  void mark_progress();

  // Attaches the registry that accepted votes feed. Only before the engine is shared: the
  // handle is read without a lock.
  void set_health_registry(std::shared_ptr<HealthRegistry> registry);

  // Leader eligibility by endpoint: false for an empty host, "0.0.0.0" and hosts beginning with
  // "10.", "192.168." or "127.", where the host is the text before the first ':'. Byte tests on
  // the start of the text, no URL parsing: "scheme://..." has the scheme as its host.
  static bool has_valid_endpoint(std::string_view endpoint) noexcept;

  // The eligible validators now; EligibleValidators::proposer names the expected leader.
  EligibleValidators eligible_validators() const;

  // --- Blocks from other validators ---

  // Takes a block another validator proposed (`proposer` is its id), or one offered from
  // outside: ignores it at a committed height, buffers it when it is ahead, refuses it when it
  // does not chain on or is from an old view, or makes it pending, and casts this validator's
  // vote when the proposer is the expected leader and no vote was cast at that height and view.
  // A higher view is adopted only from the proposer expected to lead it, and only up to
  // kMaxViewChangeAhead views above the current one (a block further ahead is refused). Runs
  // inside the runtime (the vote goes to the queue from a task of its own) and never waits.
  BlockApplyResult apply_external_block(Block block, std::string proposer);
  BlockApplyResult apply_external_block(SharedBlock block, std::string proposer);

  // After a commit: the blocks buffered for the next height, each applied again with the
  // proposer it came with.
  void try_apply_buffered_blocks();

  // Appends a historical block fetched by catch-up, strictly in height order and without a
  // vote. Drops what waits at its height or below, which can never commit now.
  CheckResult apply_synced_block_no_vote(Block block);
  CheckResult apply_synced_block_no_vote(SharedBlock block);

  // --- Snapshots ---

  // The height, view and head of the chain, the validators' keys and the last ten block hashes.
  // Read field by field, so a concurrent commit may mix two moments.
  SnapshotState export_state_for_snapshot() const;
  // Resumes at `height` and at least `view` from a snapshot, with `block_hash` standing in for
  // the block at `height` that the engine does not hold, until the next block is applied. Call
  // once, before the engine takes any vote or block. Height 0 changes nothing.
  void restore_from_snapshot_state(std::uint64_t height, std::uint64_t view,
                                   std::vector<std::uint8_t> block_hash);
  // Resumes at `height` and at least `view` from the validator's own store, with its highest
  // stored block (kept under `height` whatever its own height says). Same calling rule.
  void restore_from_persisted_state(std::uint64_t height, std::uint64_t view,
                                    std::optional<Block> highest_block);
  // Keeps every vote this validator signs in `log` before the vote goes out, and takes back the
  // votes it holds above the committed height, so that after a restart this validator never
  // signs a second block where it voted before. Call after a restore, before the engine takes
  // any vote or block. Without a log the record of own votes is in memory only.
  void attach_own_vote_log(std::shared_ptr<OwnVoteLog> log);
  // The highest height whose block is durably stored. The own-vote record is pruned no higher
  // (nor above the committed height): a validator restarted from its store resumes there, and
  // must still know the votes it cast above it. Until the first call nothing is held back, as
  // for an engine without a store.
  void set_durable_height(std::uint64_t height) noexcept { durable_height_.store(height); }

  // --- Votes, commits, protocol operations and the release queue ---

  // Counts one vote, received or this validator's own, and commits its block once enough
  // validators voted for it and their certificate verifies. A vote counts only when its
  // signature verifies under the key this engine trusts for the one validator it is attributed
  // to: a listed key for its id or that validator's, the validator's key in the list, or this
  // validator's own key for its own id. Each validator counts once per block, and two blocks
  // signed by one validator at one height and view eject it. Every outcome is a change of state
  // and log lines. Never waits: callable from any thread or task.
  void process_commit_vote(CommitVote vote);

  // Appends `block` to the chain with `cert` when it is the next height and chains onto the
  // last committed block (or onto the hash a snapshot restore stands in with), drops the other
  // candidates of its height, publishes it on the committed-block broadcast and retries the
  // blocks buffered for the height above. Commits and catch-up blocks are applied one at a
  // time under the commit lock; the broadcast and the retry run after it is released.
  void commit_block_with_qc(SharedBlock block, QuorumCert cert);

  boost::asio::awaitable<CheckResult> propose_block(Block block) override;
  boost::asio::awaitable<void> vote_on_block(std::vector<std::uint8_t> block_hash,
                                             bool approve) override;
  boost::asio::awaitable<std::optional<Block>> get_latest_block() override;
  boost::asio::awaitable<bool> is_leader() override;

  // Queues a release for the block producer unless one with the same version is queued; the
  // check and the append are one step.
  void queue_release_update(ReleaseUpdate release) {
    queues_.queue_release_update(std::move(release));
  }
  // Removes every queued release of `version`, once it has been applied.
  void clear_applied_release(std::string_view version) {
    queues_.clear_applied_release(version);
  }
  std::size_t pending_release_count() const { return queues_.pending_release_count(); }

  // --- Drivers ---

  // Passes this validator's own votes (the receiving end of the vote queue) to vote processing,
  // and after every commit lets the next leader propose; runs until its executor stops, beside
  // run_liveness_loop. Whoever spawns it keeps the engine alive until then.
  boost::asio::awaitable<void> run(platform::ChannelReceiver<CommitVote> own_votes,
                                   DriverConfig config = {});
  // One liveness round every `config.tick`, on the executor's steady timer, for ever.
  boost::asio::awaitable<void> run_liveness_loop(DriverConfig config = {});
  // One liveness round: drops what aged pending blocks can no longer become, starts a view
  // change when the leader timed out, and proposes when this validator leads. A simulation with
  // a virtual clock calls it at its own times.
  void liveness_round(const DriverConfig& config);

  // When this validator leads the next height in the current view and has not proposed there
  // yet: a block on the last committed one with what the credit, session and release queues
  // hold, made pending with this validator's vote, and published on the block-out broadcast for
  // the other validators. Nothing before `min_interval` has passed since the last commit. What a
  // proposal took from the queues goes back to them if another block commits at its height.
  std::optional<SharedBlock> try_produce_block(std::chrono::nanoseconds min_interval = {});

  // Binds overlay peers to listed validators, each under the validator's trusted key (a binding
  // for an unlisted validator, or for one without a trusted key, is skipped); returns how many
  // were bound. View-change requests count only when they arrive from a bound peer.
  std::size_t bind_validators(const std::vector<ValidatorIdentityBinding>& bindings);

  // Drops pending blocks older than the leader timeout that can no longer commit here: at a
  // committed height, or from a view below the current one. Returns how many went.
  std::size_t check_pending_blocks();

  // Copies of the eligible validators, in list order.
  std::vector<ValidatorInfo> get_eligible_validators() const;

  // Whether nothing committed for the leader timeout; the first time, notes when and warns.
  bool check_leader_timeout();
  // Signs and sends a request for the view above the current one, or for the highest view
  // others asked for when that is higher, unless one went out within the cooldown; true when
  // one was sent. The request counts for this validator at once.
  //
  // A request is a promise: from then on this validator votes in no view below the one it asked
  // for (the promise is kept in the own-vote record when there is one). It goes out only when
  // this validator has not voted in the current view at the next height, and it carries the
  // highest certificate this validator holds, which tells the others how far it has come. So a
  // quorum that leaves a view at a height is one whose members gave no vote there to the
  // view's block, and with an odd number of validators that block cannot also have a quorum of
  // votes: one certificate per height, however the network splits. A validator that did vote
  // sends its vote again instead, for whoever lost it. With an even number of validators, or
  // once a validator has been caught signing two blocks, one certificate per height is past
  // what the quorum rule (half the validators) can keep, and a vote does not hold its
  // validator in the view. Without any certificate (restarted, or started from a snapshot) it
  // asks for nothing: it cannot tell what it voted before.
  //
  // Not closed: a validator whose last blocks came by catch-up shows the older certificate it
  // holds, so a vote it cast at one of those heights does not show; its request can then count
  // at a validator still below that height.
  bool initiate_view_change();
  // Counts a received request for its view when it is intact, comes from the peer bound to the
  // validator it names, that validator is eligible, the view lies above the current one (and
  // not too far) and its sender has committed no further than this validator (a request from
  // further on says nothing of this height: this validator has blocks to catch up on first).
  // At a quorum of distinct validators for a view, moves there. `from_peer` is the delivering
  // overlay peer; empty for this validator's own request.
  ViewChangeVerdict process_view_change(const ViewChangeMessage& message,
                                        std::string_view from_peer);
  // Moves to `view` if it is above the current one: the leader timer starts again and requests
  // for views up to it are dropped; the leader of the new view proposes.
  void advance_to_view(std::uint64_t view);

 private:
  // Records `hash` as this validator's vote at (height, view) unless a vote is recorded there,
  // in the own-vote log too when one is attached; true when it was recorded now (and the vote
  // may be signed). Otherwise logs whether the recorded vote is for the same block or another
  // one, which this validator must then not sign.
  bool claim_own_vote(std::uint64_t height, std::uint64_t view,
                      const platform::Sha256Digest& hash);

  // Counts this validator's own vote, signed here with its key a moment before, as
  // process_commit_vote does without checking that signature again: at N validators that check
  // is one in N of every engine's verifications. A vote under any other id or key is checked
  // as a received one.
  void process_own_vote(CommitVote vote);
  // What process_commit_vote does once the vote's signature verified.
  void admit_vote(CommitVote vote);

  // The key votes and view-change requests of `validator` are checked against: the key
  // registered for `id` or for `validator`, the key `entry` lists, or this validator's own key
  // for its own id; none when this engine was told no key.
  std::optional<platform::Ed25519PublicKey> trusted_key(std::string_view id,
                                                        std::string_view validator,
                                                        const ValidatorInfo* entry) const;

  // Puts a proposal's payload back into the queues when another block took its height.
  void settle_proposal();
  // Forgets own votes at or below the committed height, where no vote can be cast any more.
  void prune_own_votes();
  // The commit receiver of the engine's run task, subscribed when the engine is made: a block
  // committed before that task first runs (by votes that other tasks hand in) is still seen,
  // and the leader of the next height proposes.
  Locked<std::optional<platform::BroadcastReceiver<SharedBlock>>> run_commits_;
  // Takes a certificate a view-change request carries for a block this validator committed
  // without one (by catch-up), when its signers are eligible validators under their trusted
  // keys and its signatures verify: with it, this validator's own requests show that height.
  void adopt_certificate(const QuorumCert& cert, const EligibleValidators& eligible);
  // The highest view this validator asked to move to: it votes in no view below it.
  std::atomic<std::uint64_t> requested_view_{0};
  // Held while a vote is claimed and while a view-change request is decided and promised, so
  // a request never goes out beside a vote of the view it leaves.
  std::mutex vote_promise_mutex_;

  // Held from a commit's height check to the end of its stores (and by a catch-up block's
  // application), so two blocks of one height never both pass the check.
  std::mutex commit_mutex_;

 private:
  struct HeightView {
    std::uint64_t height = 0;
    std::uint64_t view = 0;
    friend bool operator==(const HeightView&, const HeightView&) = default;
  };
  struct HeightViewHash {
    std::size_t operator()(const HeightView& key) const noexcept;
  };
  // Keeps a block that is ahead of the chain, or refuses it (too far ahead, buffer full);
  // nothing, with the block left to the caller, when the chain has reached its height since
  // `committed` was read.
  std::optional<BlockApplyResult> buffer_block(SharedBlock& block, std::string_view proposer,
                                               std::uint64_t committed);
  BlockApplyResult reject(std::uint64_t height, std::string_view proposer, std::string reason);
  void vote_for(const SharedBlock& block, std::uint64_t view, std::string_view proposer);
  // The hash of the finalized block at `height`, or 32 zero bytes.
  platform::Sha256Digest finalized_hash_or_zero(std::uint64_t height) const;
  // The prev_hash the block after `committed` must carry when it is appended: the snapshot
  // restore's hash when one is armed for `committed` (`from_override` true), else the finalized
  // block's hash, else 32 zero bytes.
  struct ExpectedPrevHash {
    std::vector<std::uint8_t> hash;
    bool from_override = false;
  };
  ExpectedPrevHash expected_prev_hash(std::uint64_t committed) const;
  // Disarms the snapshot restore's hash, whatever height it was armed for; true when it was.
  bool clear_prev_hash_override();
  // Raises current_view to `view` unless it is there already; returns the view before.
  std::uint64_t raise_view(std::uint64_t view);
  // A restore's common part: the committed height, the view raised to at least `view`, the
  // last commit and progress; returns the view before.
  std::uint64_t resume_at(std::uint64_t height, std::uint64_t view);
  // Drops pending entries and buffered lists at `height` and below.
  void drop_stale(std::uint64_t height);
  // Moves the committed height from `height - 1` to `height`; only under the commit lock.
  void advance_height(std::uint64_t height);

  const std::string validator_id_;
  const std::optional<platform::Ed25519SigningKey> signing_key_;
  const boost::asio::any_io_executor executor_;
  const EngineClock clock_;
  const std::int64_t min_stake_;

  // Validator id -> the key its votes are checked against.
  platform::ShardedMap<std::string, platform::Ed25519PublicKey> validator_pubkeys_;
  // The list given at creation, replaced as a whole if ever.
  Locked<std::shared_ptr<const std::vector<ValidatorInfo>>> validators_;
  // The last committed height.
  std::atomic<std::uint64_t> current_height_{0};
  // The blocks waiting for votes, with their votes.
  VoteTally pending_blocks_;
  platform::ShardedMap<std::uint64_t, SharedBlock> finalized_blocks_;
  // The certificate each committed block was committed with.
  platform::ShardedMap<std::uint64_t, QuorumCert> quorum_certs_;
  // The highest height whose certificate this validator holds, formed here or taken from a
  // view-change request (blocks applied by catch-up or taken from a snapshot or the store come
  // without one); 0 before the first.
  std::atomic<std::uint64_t> highest_cert_height_{0};
  BlockBuffer buffered_blocks_;
  // This validator's own votes, for the driver to pass to vote processing.
  platform::ChannelSender<CommitVote> vote_tx_;
  // Every committed block.
  platform::BroadcastSender<SharedBlock> block_tx_{kBlockBroadcastCapacity};
  // This validator's own votes, for the other validators.
  platform::BroadcastSender<CommitVote> vote_broadcast_tx_{kVoteBroadcastCapacity};
  platform::BroadcastSender<ViewChangeMessage> view_change_tx_{kViewChangeBroadcastCapacity};
  // A second block broadcast, for a block producer's use.
  platform::BroadcastSender<SharedBlock> block_out_tx_{kBlockBroadcastCapacity};
  // Creation, then each commit.
  Locked<std::chrono::steady_clock::time_point> last_block_time_;
  std::shared_ptr<CreditLedger> credit_ledger_;
  // The chain id every vote must carry; all zero means not set.
  Locked<std::vector<std::uint8_t>> chain_id_;
  EngineMetrics metrics_;
  ViewChangeState view_change_;
  // Sequentially consistent loads and stores.
  std::atomic<std::uint64_t> current_view_{0};
  EquivocationTracker equivocation_tracker_;
  // (height, view) -> the block hash this validator voted for there.
  platform::ShardedMap<HeightView, platform::Sha256Digest, HeightViewHash> own_votes_;
  // Set once before the engine is driven.
  std::shared_ptr<OwnVoteLog> own_vote_log_;
  std::atomic<std::uint64_t> durable_height_{std::numeric_limits<std::uint64_t>::max()};
  std::shared_ptr<HealthRegistry> health_registry_;
  // Genesis validators and every validator whose vote was accepted; never shrinks.
  platform::ShardedMap<std::string, bool> active_validators_;
  PeerValidatorMapper peer_mapper_;
  // Armed by a snapshot restore: the hash standing in for the block at that height, used once.
  Locked<std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>>> prev_hash_override_;
  // Credit updates, session records and releases waiting to be proposed, and what the last
  // proposal took from them.
  ProposalQueues queues_;
};

}  // namespace networking::consensus
