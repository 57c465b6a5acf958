#include "consensus_sim/sim.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "consensus_sim/verify_memo.hpp"
#include "networking/block_store.hpp"
#include "networking/consensus/invariant.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "networking/consensus_bridge.hpp"
#include "networking/sync_protocol/codec.hpp"
#include "networking/validator_sync.hpp"
#include "platform/binary_record.hpp"
#include "platform/text_codec.hpp"
#include "temp_dir.hpp"

namespace networking::consensus_sim {

namespace {

using consensus::CommitVote;
using consensus::SharedBlock;
using consensus::SimpleBFT;
using consensus::ViewChangeMessage;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTick = 1s;

struct CheckFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fails the run with `what` unless `condition` holds; `what` is built only on failure, as most
// checks run after every step.
#define SIM_REQUIRE(condition, what)              \
  do {                                            \
    if (!(condition)) throw CheckFailed(what);    \
  } while (false)

std::string id_of(std::size_t i) { return fmt::format("validator-{:02}", i); }

platform::Ed25519SigningKey key_of(std::uint64_t seed, std::string_view name) {
  return platform::Ed25519SigningKey::from_seed(
      platform::sha256(platform::byte_view(fmt::format("sim-key/{}/{}", seed, name))));
}

enum class Kind { Block, Vote, ViewChange, Tick };

// A start of a node: new, from its own store after a crash, or from a peer's snapshot.
enum class Start { Fresh, FromStore, FromSnapshot };

// Where an equivocating leader split the others: the height and view of its two blocks, and who
// was shown which first.
struct Fork {
  std::size_t by = 0;
  std::uint64_t height = 0;
  std::uint64_t view = 0;
  std::set<std::size_t> shown_first;
};

// How long an equivocator holds back its vote for the block a validator was not shown.
constexpr auto kLateVote = 300ms;

struct Event {
  Clock::duration at{};
  std::uint64_t seq = 0;
  Kind kind = Kind::Tick;
  std::size_t from = 0;
  std::size_t to = 0;
  // What the sender put on the wire, shared by every delivery of one send: each receiver still
  // decodes its own copy from the bytes.
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  bool operator>(const Event& other) const {
    return at != other.at ? at > other.at : seq > other.seq;
  }
};

struct Node {
  std::string id;
  std::filesystem::path store_path;
  std::shared_ptr<SimpleBFT> engine;
  std::optional<consensus::EngineReceivers> receivers;
  std::optional<BlockStore> store;
  bool down = false;
  std::uint64_t height_seen = 0;
  // The height it resumed at from a snapshot: its store holds only the heights above.
  std::uint64_t base_height = 0;
  // Heights found in its store so far, and the height at which its blocks were last counted.
  std::uint64_t stored_through = 0;
  std::uint64_t counted_at = 0;
  // The height at which the store's height marker was last read and found right; cleared by
  // every write to the store. While it equals the node's height, nothing the marker check looks
  // at has changed since, and reading it again would find the same.
  std::optional<std::uint64_t> marker_checked_at;
  // Hash of each height this node committed, as it committed it.
  std::map<std::uint64_t, platform::Sha256Digest> committed;
};

class Simulation {
 public:
  explicit Simulation(const SimConfig& config)
      : config_(config), rng_(config.seed), dir_("consensus-sim") {
    for (std::size_t i = 0; i < config_.validators; ++i) {
      const std::string id = id_of(i);
      const auto key = key_of(config_.seed, id).verifying_key();
      validators_.push_back(
          ValidatorInfo{id, {key.begin(), key.end()}, fmt::format("8.8.{}.{}:9000", i / 200, i % 200),
                        "", 100, ""});
    }
    if (config_.fault == Fault::Equivocator) equivocator_ = rng_() % config_.validators;
    for (std::size_t i = 0; i < config_.validators; ++i) {
      nodes_.emplace_back();
      Node& node = nodes_.back();
      node.id = id_of(i);
      node.store_path = dir_.path() / node.id;
      start(i, Start::Fresh);
    }
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      schedule(Event{kTick * (i + 1) / nodes_.size(), 0, Kind::Tick, i, i, {}});
    }
  }

  SimResult run() {
    SimResult result;
    try {
      loop();
      result.ok = true;
    } catch (const CheckFailed& failed) {
      result.failure = fmt::format("{} (seed {}; replay: {})", failed.what(), config_.seed,
                                   replay_command(config_));
    }
    result.messages = messages_;
    result.faults_injected = faults_;
    result.invariant_checks = checks_;
    for (const Node& node : nodes_) {
      if (node.engine) result.view_changes = std::max(result.view_changes,
                                                      node.engine->get_liveness_metrics().driver_a);
      result.final_height = std::max(result.final_height, node.height_seen);
    }
    result.forks = forks_.size();
    for (std::size_t i = 0; i < nodes_.size(); ++i) result.stranded += stranded(i) ? 1 : 0;
    result.ldb_checked = ldb_checked_;
    result.digest = digest_;
    result.virtual_time = std::chrono::duration_cast<std::chrono::milliseconds>(now_);
    return result;
  }

 private:
  // --- Nodes ---

  void start(std::size_t i, Start how, const consensus::SnapshotState* snapshot = nullptr) {
    Node& node = nodes_[i];
    auto opened = BlockStore::open(node.store_path, "peer-" + node.id);
    SIM_REQUIRE(opened.has_value(), "store does not open for " + node.id);
    node.store.emplace(std::move(*opened));
    node.marker_checked_at.reset();
    consensus::EngineClock clock;
    clock.monotonic = [this] { return Clock::time_point(kEpoch + now_); };
    clock.utc = [this] {
      return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56)) +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(now_);
    };
    auto [engine, receivers] = SimpleBFT::create(node.id, key_of(config_.seed, node.id),
                                                 validators_, 0, nullptr, io_.get_executor(),
                                                 std::move(clock));
    std::vector<ValidatorIdentityBinding> bindings;
    for (const ValidatorInfo& v : validators_) {
      ValidatorIdentityBinding binding;
      binding.validator_id = v.id;
      binding.peer_id = "peer-" + v.id;
      bindings.push_back(std::move(binding));
    }
    engine->bind_validators(bindings);
    node.engine = engine;
    node.receivers.emplace(std::move(receivers));
    node.down = false;
    if (how == Start::FromSnapshot) {
      // A new machine for this validator: nothing of its own but the snapshot of a peer.
      for (const auto& [id, key] : snapshot->validator_keys) {
        if (key != platform::Ed25519PublicKey{}) engine->register_validator_pubkey(id, key);
      }
      engine->restore_from_snapshot_state(
          snapshot->height, snapshot->view,
          std::vector<std::uint8_t>(snapshot->head_hash.begin(), snapshot->head_hash.end()));
      node.base_height = snapshot->height;
    }
    node.stored_through = node.base_height;
    node.counted_at = node.base_height;
    if (how == Start::FromStore) {
      const std::uint64_t height = node.store->get_current_height();
      std::optional<Block> highest = node.store->get_block(height);
      const std::uint64_t view = highest ? highest->view : 0;
      engine->restore_from_persisted_state(height, view, std::move(highest));
    }
    // The votes it signed before a crash come back from the record beside its store, so it
    // never signs a second block where it voted before. (The record goes as far as the page
    // cache here: the simulation's crashes stop an engine, not the machine.)
    auto votes = consensus::OwnVoteLog::open(votes_path(i), consensus::OwnVoteLog::Durability::PageCache);
    SIM_REQUIRE(votes.has_value(), "the own-vote record does not open for " + node.id);
    engine->attach_own_vote_log(std::move(*votes));
    boost::asio::co_spawn(io_, engine->run(std::move(node.receivers->votes), driver_config()),
                          boost::asio::detached);
  }

  std::filesystem::path votes_path(std::size_t i) const {
    return dir_.path() / (nodes_[i].id + ".votes");
  }

  void stop(std::size_t i) {
    Node& node = nodes_[i];
    node.down = true;
    // Its run task still refers to it: the engine is kept, cut off from everything.
    stopped_.push_back(std::move(node.engine));
    node.receivers.reset();
    node.store.reset();
  }

  consensus::DriverConfig driver_config() const {
    consensus::DriverConfig config;
    config.tick = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
    config.block_interval = {};
    return config;
  }

  // --- Network ---

  void schedule(Event event) {
    event.seq = ++seq_;
    queue_.push(std::move(event));
  }

  bool cut(std::size_t from, std::size_t to) const {
    if (!partitioned_) return false;
    return (from < majority_) != (to < majority_);
  }

  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

  static Bytes wire(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  }

  void send(Kind kind, std::size_t from, std::vector<std::uint8_t> bytes) {
    const Bytes shared = wire(std::move(bytes));
    for (std::size_t to = 0; to < nodes_.size(); ++to) {
      if (to != from) send_to(kind, from, to, shared);
    }
  }

  // One message to one node, `later` on top of the network's own delay.
  void send_to(Kind kind, std::size_t from, std::size_t to, const Bytes& bytes,
               Clock::duration later = {}) {
    ++messages_;
    if (cut(from, to)) return;
    if (config_.drop_percent > 0 && percent() < config_.drop_percent) return;
    const int copies = percent() < config_.duplicate_percent ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      schedule(Event{now_ + later + delay(), 0, kind, from, to, bytes});
    }
  }

  unsigned percent() { return static_cast<unsigned>(rng_() % 100); }
  Clock::duration delay() {
    const auto ms = config_.max_delay.count();
    return std::chrono::microseconds(rng_() % static_cast<std::uint64_t>(ms * 1000 + 1));
  }

  // Moves what every engine put out to the network, and committed blocks to its store.
  void pump() {
    lagged_ = false;
    io_.poll();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      Node& node = nodes_[i];
      if (node.down) continue;
      auto& out = *node.receivers;
      drain(out.blocks_out, [&](const SharedBlock& block) {
        proposed_.try_emplace(block->height, block.hash);
        if (equivocator_ == i && !fork_ && block->height > config_.blocks / 4) {
          equivocate(i, block);
          return;
        }
        send(Kind::Block, i, platform::encode_record(BlockMessage::from_block(*block, node.id)));
      });
      drain(out.vote_broadcast, [&](const CommitVote& vote) {
        if (fork_ && fork_->by == i && vote.height == fork_->height && vote.view == fork_->view) {
          // Its vote for its first block: behind that block for those shown it, late for the rest.
          const Bytes bytes = wire(vote.encode());
          for (std::size_t to = 0; to < nodes_.size(); ++to) {
            if (to == i) continue;
            send_to(Kind::Vote, i, to, bytes,
                    fork_->shown_first.contains(to) ? Clock::duration(config_.max_delay) : kLateVote);
          }
          return;
        }
        send(Kind::Vote, i, vote.encode());
      });
      drain(out.view_changes, [&](const ViewChangeMessage& request) {
        send(Kind::ViewChange, i, request.encode());
      });
      drain(out.blocks, [&](const SharedBlock& block) { store_commit(i, block); });
    }
  }

  // Takes what `receiver` holds, up to an error. A receiver that fell behind reports it once and
  // skips to the oldest value still held, which the next pump takes.
  template <class Receiver, class Take>
  void drain(Receiver& receiver, Take&& take) {
    for (;;) {
      auto next = receiver.try_recv();
      if (!next) {
        if (next.error() == platform::ChannelErrc::lagged) lagged_ = true;
        return;
      }
      take(*next);
    }
  }

  // Whether inject() may call into the engines: with the other faults it only reads heights, so
  // after a pump that took everything (no receiver had lagged) the pump after it finds nothing
  // to run and nothing to send, and is left out.
  bool injects_into_engines() const {
    return config_.fault != Fault::None && config_.fault != Fault::Drops &&
           config_.fault != Fault::Equivocator;
  }

  // The leader's block goes to a seeded part of the others, a second block of the same height
  // and view to the rest, each followed by the leader's vote for it; each part hears the
  // leader's other vote later.
  void equivocate(std::size_t i, const SharedBlock& first) {
    const Node& node = nodes_[i];
    Block second_block = *first;
    platform::UtcTime time = second_block.timestamp.utc();
    time.nanos = (time.nanos + 1) % 1'000'000'000;
    second_block.timestamp = *platform::RecordTime::from(time);
    const SharedBlock second = SharedBlock::make(std::move(second_block));
    Fork fork{i, first->height, first->view, {}};
    std::vector<std::size_t> others;
    for (std::size_t to = 0; to < nodes_.size(); ++to) {
      if (to != i) others.push_back(to);
    }
    SIM_REQUIRE(others.size() >= 2, "an equivocation needs two others to split");
    std::shuffle(others.begin(), others.end(), rng_);
    const std::size_t shown = 1 + rng_() % (others.size() - 1);
    fork.shown_first.insert(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(shown));
    const Bytes first_bytes = wire(platform::encode_record(BlockMessage::from_block(*first, node.id)));
    const Bytes second_bytes =
        wire(platform::encode_record(BlockMessage::from_block(*second, node.id)));
    const Bytes second_vote = wire(
        CommitVote::new_signed(node.engine->get_chain_id(), second->height, second->view,
                               {second.hash.begin(), second.hash.end()}, node.id,
                               key_of(config_.seed, node.id))
            .encode());
    for (const std::size_t to : others) {
      const bool shown_first = fork.shown_first.contains(to);
      send_to(Kind::Block, i, to, shown_first ? first_bytes : second_bytes);
      send_to(Kind::Vote, i, to, second_vote,
              shown_first ? kLateVote : Clock::duration(config_.max_delay));
    }
    fork_ = std::move(fork);
    faults_ += 2;
  }

  bool honest(std::size_t i) const { return equivocator_ != i; }

  // An honest node on a branch of the fork whose honest members are too few for a quorum
  // without the ejected equivocator: it can commit nothing more.
  bool stranded(std::size_t i) const {
    if (!fork_ || forks_.empty() || !honest(i)) return false;
    const auto mine = nodes_[i].committed.find(fork_->height);
    if (mine == nodes_[i].committed.end()) return false;
    std::size_t with_it = 0;
    for (std::size_t j = 0; j < nodes_.size(); ++j) {
      const auto theirs = nodes_[j].committed.find(fork_->height);
      if (honest(j) && theirs != nodes_[j].committed.end() && theirs->second == mine->second) {
        ++with_it;
      }
    }
    return with_it < consensus::quorum_size(nodes_.size() - 1);
  }

  void store_commit(std::size_t i, const SharedBlock& block) {
    Node& node = nodes_[i];
    node.marker_checked_at.reset();
    SIM_REQUIRE(node.store->put_block(block->height, *block).has_value(),
            fmt::format("{} could not store height {}", node.id, block->height));
    record_commit(i, block->height, block.hash, false);
  }

  // --- Delivery ---

  void deliver(const Event& event) {
    digest(event.at.count(), static_cast<std::uint64_t>(event.kind), event.from, event.to,
           std::hash<std::string_view>{}(std::string_view(
               reinterpret_cast<const char*>(event.bytes ? event.bytes->data() : nullptr),
               event.bytes ? event.bytes->size() : 0)));
    Node& node = nodes_[event.to];
    if (node.down) return;
    // A partition also cuts what was on its way.
    if (event.kind != Kind::Tick && cut(event.from, event.to)) return;
    SimpleBFT& engine = *node.engine;
    switch (event.kind) {
      case Kind::Block: {
        auto message = platform::decode_record<BlockMessage>(*event.bytes);
        SIM_REQUIRE(message.has_value(), "a block message does not decode");
        auto block = message->to_block();
        SIM_REQUIRE(block.has_value(), "a block does not decode");
        engine.apply_external_block(std::move(*block), message->proposer_peer_id);
        break;
      }
      case Kind::Vote: {
        auto vote = CommitVote::decode(*event.bytes);
        SIM_REQUIRE(vote.has_value(), "a vote does not decode");
        engine.process_commit_vote(std::move(*vote));
        break;
      }
      case Kind::ViewChange: {
        auto request = ViewChangeMessage::decode(*event.bytes);
        SIM_REQUIRE(request.has_value(), "a view-change message does not decode");
        engine.process_view_change(*request, "peer-" + nodes_[event.from].id);
        break;
      }
      case Kind::Tick:
        engine.liveness_round(driver_config());
        catch_up(event.to);
        break;
    }
  }

  // Block sync against one seeded peer, through its store's responder, as the overlay's
  // request/response would carry it.
  void catch_up(std::size_t i) { catch_up_from(i, rng_() % nodes_.size()); }

  // True when blocks were applied.
  bool catch_up_from(std::size_t i, std::size_t peer) {
    Node& node = nodes_[i];
    if (peer == i || nodes_[peer].down || cut(i, peer)) return false;
    ValidatorSync responder(*nodes_[peer].store);
    auto ask = [&](sync_protocol::SyncMessage request) {
      auto sent = sync_protocol::codec::encode(request);
      SIM_REQUIRE(sent.has_value(), "a sync request does not encode");
      auto answer = responder.handle_sync_request(
          sync_protocol::codec::decode(platform::ByteView(**sent)).value());
      SIM_REQUIRE(answer.has_value(), "a sync request draws no answer");
      auto bytes = sync_protocol::codec::encode(*answer);
      SIM_REQUIRE(bytes.has_value(), "a sync answer does not encode");
      return sync_protocol::codec::decode(platform::ByteView(**bytes)).value();
    };
    const auto status = std::get<sync_protocol::StatusResponse>(
        ask(sync_protocol::SyncMessage{sync_protocol::SyncMessage::GetStatus{}}).value);
    const std::uint64_t height = node.engine->get_current_height();
    if (status.height <= height) return false;
    const auto range = std::get<sync_protocol::BlockRangeResponse>(
        ask(sync_protocol::SyncMessage{sync_protocol::BlockRangeRequest{height + 1, status.height}}).value);
    for (const BlockMessage& message : range.blocks) {
      auto block = message.to_block();
      SIM_REQUIRE(block.has_value(), "a synced block does not decode");
      const SharedBlock shared = SharedBlock::make(std::move(*block));
      if (!node.engine->apply_synced_block_no_vote(shared)) return false;
      node.marker_checked_at.reset();
      SIM_REQUIRE(node.store->put_block(shared->height, *shared).has_value(), "synced block not stored");
      record_commit(i, shared->height, shared.hash, true);
    }
    // Blocks put aside for the height after the last one fetched get their try now, as after a
    // commit: this validator may still vote for the next block.
    if (!range.blocks.empty()) node.engine->try_apply_buffered_blocks();
    return !range.blocks.empty();
  }

  // --- Invariants ---

  // Folds values into the run's digest (FNV-1a over 64-bit words).
  template <class... Values>
  void digest(Values... values) {
    for (const std::uint64_t value : {static_cast<std::uint64_t>(values)...}) {
      digest_ = (digest_ ^ value) * 0x100000001b3ull;
    }
  }

  void record_commit(std::size_t i, std::uint64_t height, const platform::Sha256Digest& hash,
                     bool synced) {
    Node& node = nodes_[i];
    std::uint64_t head = 0;
    std::memcpy(&head, hash.data(), sizeof head);
    digest(i, height, head, synced ? 1 : 0);
    SIM_REQUIRE(!node.committed.contains(height) || node.committed[height] == hash,
            fmt::format("{} committed height {} twice with different blocks", node.id, height));
    node.committed[height] = hash;
    if (!synced) {
      const auto cert = node.engine->get_quorum_cert(height);
      SIM_REQUIRE(cert.has_value(), fmt::format("{} has no certificate for {}", node.id, height));
      // Against the validators it was formed among: all, or all but an ejected equivocator.
      const std::size_t eligible = node.engine->eligible_validators().size();
      SIM_REQUIRE(eligible + (equivocator_ ? 1 : 0) >= validators_.size(),
              fmt::format("{} counts only {} eligible validators", node.id, eligible));
      // Engines that heard the same votes hold the same certificate: each is checked once.
      if (verified_certs_.insert(platform::sha256(cert->encode())).second) {
        const auto verified = cert->verify_signatures(eligible);
        SIM_REQUIRE(verified.has_value(),
                fmt::format("certificate of height {} at {} does not verify: {}", height, node.id,
                            verified ? std::string() : verified.error()));
      }
      if (fork_ && height == fork_->height) {
        for (const auto& entry : cert->signatures) fork_signers_[hash].insert(entry.validator_id);
      }
    }
    // The equivocator's own engine is not held to anything: it is the faulty one.
    if (honest(i)) {
      auto [agreed, fresh] = chain_.try_emplace(height, hash);
      if (fresh) first_committer_[height] = i;
      if (!fresh && agreed->second != hash) {
        SIM_REQUIRE(fork_.has_value(),
                fmt::format("{} committed a different block at height {}", node.id, height));
        check_accountability(node, height);
      }
    }
    if (height > 1) {
      const auto own = node.committed.find(height - 1);
      const auto prev = own != node.committed.end() ? std::optional(own->second)
                        : chain_.contains(height - 1) ? std::optional(chain_.at(height - 1))
                                                      : std::nullopt;
      if (prev) {
        const auto block = node.engine->get_block(height);
        SIM_REQUIRE(block.has_value(), "committed block not held");
        SIM_REQUIRE(block->prev_hash == std::vector<std::uint8_t>(prev->begin(), prev->end()),
                fmt::format("height {} does not chain onto {} at {}", height, height - 1, node.id));
      }
    }
    commits_since_check_ = true;
  }

  // A node whose block differs from the first one committed at its height: its chain and that
  // of the first committer must part at the equivocator's two blocks (each node's chain is
  // checked to link by prev_hash, so agreeing below them means agreeing on all before), and no
  // honest validator may have signed both. (With a quorum of half, one of the two certificates
  // can be formed by honest validators alone; the equivocator's two votes, which every honest
  // engine holds as evidence at the end, are what convicts it.)
  void check_accountability(const Node& node, std::uint64_t height) {
    const Node& first = nodes_[first_committer_.at(height)];
    const std::uint64_t at = fork_->height;
    auto hash_at = [](const Node& n, std::uint64_t h) -> std::optional<platform::Sha256Digest> {
      const auto found = n.committed.find(h);
      if (found == n.committed.end()) return std::nullopt;
      return found->second;
    };
    SIM_REQUIRE(hash_at(node, at) && hash_at(first, at) && hash_at(node, at) != hash_at(first, at) &&
                (at == 1 || (hash_at(node, at - 1) && hash_at(node, at - 1) == hash_at(first, at - 1))),
            fmt::format("{} and {} part elsewhere than at the equivocator's blocks at {}", node.id,
                        first.id, at));
    const std::set<std::string>& one = fork_signers_[*hash_at(first, at)];
    const std::set<std::string>& other = fork_signers_[*hash_at(node, at)];
    SIM_REQUIRE(!one.empty() && !other.empty(),
            fmt::format("a block of the fork at height {} was committed without a certificate",
                        fork_->height));
    for (const std::string& signer : one) {
      SIM_REQUIRE(signer == nodes_[fork_->by].id || !other.contains(signer),
              fmt::format("{} signed both blocks of the fork at height {}", signer, fork_->height));
    }
    fork_blocks_ = {*hash_at(first, at), *hash_at(node, at)};
    forks_.insert(fork_->height);
  }

  void check() {
    ++checks_;
    for (Node& node : nodes_) {
      if (node.down) continue;
      const std::uint64_t height = node.engine->get_current_height();
      SIM_REQUIRE(height >= node.height_seen, fmt::format("{} went back to {}", node.id, height));
      node.height_seen = height;
      if (commits_since_check_) {
        if (node.marker_checked_at != height) {
          SIM_REQUIRE(height == node.base_height || node.store->get_current_height() == height,
                      fmt::format("{} store marker {} at height {}", node.id,
                                  node.store->get_current_height(), height));
          node.marker_checked_at = height;
        }
        // Each height it reached is looked up once, as it arrives; counting every block (which
        // also finds any stored above the height) walks the whole store, so it runs every
        // kCountEvery heights and at the end, not after every commit.
        for (std::uint64_t h = node.stored_through + 1; h <= height; ++h) {
          SIM_REQUIRE(node.store->has_block(h),
                  fmt::format("{} store lacks height {} at height {}", node.id, h, height));
        }
        node.stored_through = std::max(node.stored_through, height);
        if (height / kCountEvery != node.counted_at / kCountEvery) count_blocks(node);
      }
      SIM_REQUIRE(node.engine->get_buffered_blocks_count() <= consensus::kMaxBufferedBlocks,
              "buffer bound exceeded");
    }
    commits_since_check_ = false;
  }

  static constexpr std::uint64_t kCountEvery = 64;

  void count_blocks(Node& node) {
    const std::uint64_t height = node.engine->get_current_height();
    SIM_REQUIRE(node.store->block_count() == height - node.base_height,
            fmt::format("{} store holds {} blocks at height {}", node.id, node.store->block_count(),
                        height));
    node.counted_at = height;
  }

  // Every honest node reached the target, but for those stranded on a branch of a fork.
  bool done() const {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (!honest(i) || stranded(i)) continue;
      if (nodes_[i].down || nodes_[i].engine->get_current_height() < config_.blocks) return false;
    }
    return true;
  }

  // --- Faults ---

  void inject() {
    const std::uint64_t height = max_height();
    switch (config_.fault) {
      case Fault::LeaderCrash:
        if (!crashed_ && height >= config_.blocks / 4) {
          // The leader of the next height in view 0 among all validators.
          crashed_ = (height + 1) % nodes_.size();
          stop(*crashed_);
          crash_until_ = now_ + 90s;
          ++faults_;
        } else if (crashed_ && nodes_[*crashed_].down && now_ >= crash_until_) {
          start(*crashed_, Start::FromStore);
        }
        break;
      case Fault::Partition:
        if (!partition_done_ && !partitioned_ && height >= config_.blocks / 4) {
          partitioned_ = true;
          majority_ = nodes_.size() / 2 + 1;
          heal_at_ = now_ + 120s;
          // What the minority may still commit: blocks committed somewhere already, and the one
          // whose votes it may hold when the cut comes.
          minority_cap_ = max_height() + 1;
          ++faults_;
        } else if (partitioned_) {
          for (std::size_t i = majority_; i < nodes_.size(); ++i) {
            SIM_REQUIRE(nodes_[i].engine->get_current_height() <= minority_cap_,
                    fmt::format("{} committed height {} while cut off in a minority (cap {})",
                                nodes_[i].id, nodes_[i].engine->get_current_height(),
                                minority_cap_));
          }
          if (now_ >= heal_at_) {
            partitioned_ = false;
            partition_done_ = true;
          }
        }
        break;
      case Fault::TopViewBlock:
        if (!injected_ && height >= 10) {
          injected_ = true;
          for (std::size_t i = 0; i < nodes_.size(); ++i) {
            Node& node = nodes_[i];
            const std::uint64_t at = node.engine->get_current_height();
            const std::uint64_t view = node.engine->get_current_view();
            Block block;
            block.height = at + 1;
            block.view = ~std::uint64_t{0};
            const auto head = node.engine->get_block(at);
            block.prev_hash = std::vector<std::uint8_t>(32, 0);
            if (head) {
              const auto hash = head->hash();
              block.prev_hash.assign(hash.begin(), hash.end());
            }
            // Sent by a validator that leads nothing at that view.
            const auto eligible = node.engine->eligible_validators();
            const std::string leader = eligible.proposer(at + 1, block.view)->id;
            const std::string sender = leader == nodes_[0].id ? nodes_[1].id : nodes_[0].id;
            node.engine->apply_external_block(std::move(block), sender);
            SIM_REQUIRE(node.engine->get_current_view() == view, "a top-view block moved the view");
            ++faults_;
          }
        }
        break;
      case Fault::FutureFlood:
        if (!injected_ && height >= 10) {
          injected_ = true;
          for (Node& node : nodes_) {
            const std::uint64_t at = node.engine->get_current_height();
            for (std::uint64_t h = at + 2; h < at + 2 + 5000; ++h) {
              Block block;
              block.height = h;
              block.prev_hash = std::vector<std::uint8_t>(32, 9);
              node.engine->apply_external_block(std::move(block), nodes_[1].id);
              ++faults_;
            }
            SIM_REQUIRE(node.engine->get_buffered_blocks_count() <= consensus::kMaxBufferedBlocks,
                    "the flood went past the buffer bound");
          }
        }
        break;
      case Fault::ForgedVotes:
        forge_votes();
        break;
      case Fault::SnapshotJoin:
        if (!joiner_ && height >= config_.blocks / 4) {
          joiner_ = rng_() % nodes_.size();
          stop(*joiner_);
          std::filesystem::remove_all(nodes_[*joiner_].store_path);
          std::filesystem::remove(votes_path(*joiner_));
          join_at_ = now_ + 60s;
          ++faults_;
        } else if (joiner_ && nodes_[*joiner_].down && now_ >= join_at_) {
          std::size_t source = (*joiner_ + 1 + rng_() % (nodes_.size() - 1)) % nodes_.size();
          const consensus::SnapshotState snapshot =
              nodes_[source].engine->export_state_for_snapshot();
          start(*joiner_, Start::FromSnapshot, &snapshot);
        }
        break;
      case Fault::Equivocator:
      case Fault::None:
      case Fault::Drops:
        break;
    }
  }

  // Ed25519 signatures are deterministic, so the four forgeries for one height and view are the
  // same bytes for every engine and every step: each is signed once and handed out as copies.
  void forge_votes() {
    if (percent() >= 2) return;
    const std::uint64_t height = max_height() + 1;
    const auto proposed = proposed_.find(height);
    if (proposed == proposed_.end()) return;
    if (forged_height_ != height) {
      forged_height_ = height;
      forged_.clear();
    }
    for (Node& node : nodes_) {
      if (node.down) continue;
      const std::uint64_t view = node.engine->get_current_view();
      auto [found, fresh] = forged_.try_emplace(view);
      if (fresh) {
        const auto& hash = proposed->second;
        const std::vector<std::uint8_t> bytes(hash.begin(), hash.end());
        for (const std::string& id : {nodes_[0].id, std::string(), std::string("validator-"),
                                      std::string("validator-0")}) {
          found->second.push_back(CommitVote::new_signed(node.engine->get_chain_id(), height,
                                                         view, bytes, id, outsider_));
        }
      }
      for (const CommitVote& vote : found->second) {
        node.engine->process_commit_vote(vote);
        ++faults_;
      }
    }
  }

  std::uint64_t max_height() const {
    std::uint64_t height = 0;
    for (const Node& node : nodes_) {
      if (!node.down) height = std::max(height, node.engine->get_current_height());
    }
    return height;
  }

  void loop() {
    while (!done()) {
      SIM_REQUIRE(now_ < config_.time_limit,
              fmt::format("target height {} not reached in {}s (height {})", config_.blocks,
                          config_.time_limit.count(), max_height()));
      SIM_REQUIRE(!queue_.empty(), "nothing left to deliver");
      // The top is moved out just before it is popped: the queue's order is not looked at between.
      Event event = std::move(const_cast<Event&>(queue_.top()));
      queue_.pop();
      now_ = std::max(now_, event.at);
      if (event.kind == Kind::Tick) {
        schedule(Event{now_ + kTick, 0, Kind::Tick, event.to, event.to, {}});
      }
      deliver(event);
      pump();
      inject();
      if (injects_into_engines() || lagged_) pump();
      check();
    }
    for (Node& node : nodes_) {
      if (!node.down) count_blocks(node);
    }
    // Only the equivocator is convicted, and by every honest engine.
    const std::string convicted = equivocator_ ? nodes_[*equivocator_].id : std::string();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& node = nodes_[i];
      if (!honest(i)) continue;
      for (const auto& evidence : node.engine->get_equivocation_evidence()) {
        SIM_REQUIRE(evidence.validator_id == convicted,
                fmt::format("{} holds equivocation evidence against {}, who followed the protocol",
                            node.id, evidence.validator_id));
        SIM_REQUIRE(evidence.verify(), fmt::format("{} holds evidence that does not verify", node.id));
        // Where the chain forked, the evidence is the equivocator's votes for the two branches.
        if (fork_blocks_) {
          auto is = [](const std::vector<std::uint8_t>& voted, const platform::Sha256Digest& block) {
            return std::equal(voted.begin(), voted.end(), block.begin(), block.end());
          };
          const auto& [one, other] = *fork_blocks_;
          const auto& a = evidence.vote_a.block_hash;
          const auto& b = evidence.vote_b.block_hash;
          SIM_REQUIRE(((is(a, one) && is(b, other)) || (is(a, other) && is(b, one))) &&
                      evidence.height == fork_->height,
                  fmt::format("{} holds evidence for other blocks than the fork's", node.id));
        }
      }
      for (const ValidatorInfo& v : validators_) {
        SIM_REQUIRE(node.engine->is_validator_ejected(v.id) == (v.id == convicted && fork_),
                fmt::format("{} {} {}", node.id,
                            node.engine->is_validator_ejected(v.id) ? "ejected" : "did not eject",
                            v.id));
      }
    }
    if (config_.ldb_check) check_with_ldb();
  }

  // The first honest node's store, closed and read from outside: one block per height up to
  // the node's height, each the block the node committed, and the height marker.
  void check_with_ldb() {
    if (std::system("command -v ldb >/dev/null 2>&1") != 0) return;
    const std::size_t i = equivocator_ == 0 ? 1 : 0;
    Node& node = nodes_[i];
    const std::uint64_t height = node.engine->get_current_height();
    node.store.reset();
    auto ldb = [&](const std::string& arguments) {
      const std::string command =
          fmt::format("ldb --db='{}' {} 2>&1", node.store_path.string(), arguments);
      std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
      SIM_REQUIRE(out != nullptr, "ldb does not start");
      std::string text;
      char buffer[65536];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out.get())) > 0;) {
        text.append(buffer, n);
      }
      return text;
    };
    std::uint64_t expected = node.base_height + 1, rows = 0;
    const std::string scan = ldb("--column_family=blocks --key_hex --value_hex scan");
    for (std::size_t at = 0, end; at < scan.size(); at = end + 1) {
      end = scan.find('\n', at);
      if (end == std::string::npos) end = scan.size();
      const std::string_view line(scan.data() + at, end - at);
      if (line.empty()) continue;
      const auto colon = line.find(" : ");
      SIM_REQUIRE(colon != std::string_view::npos && line.starts_with("0x"),
              fmt::format("ldb scan line not understood: {}", line.substr(0, 80)));
      const auto key = platform::hex_decode(line.substr(2, colon - 2));
      const auto value = platform::hex_decode(line.substr(colon + 5));
      SIM_REQUIRE(key && key->size() == 8 && value, "ldb scan line does not decode");
      std::uint64_t at_height = 0;
      for (std::uint8_t byte : *key) at_height = at_height << 8 | byte;
      SIM_REQUIRE(at_height == expected, fmt::format("ldb: height {} where {} was due", at_height, expected));
      const auto block = platform::decode_record<Block>(*value);
      SIM_REQUIRE(block && block->height == at_height, fmt::format("ldb: height {} holds no block", at_height));
      SIM_REQUIRE(platform::sha256(*value) == node.committed.at(at_height),
              fmt::format("ldb: height {} holds another block than {} committed", at_height, node.id));
      ++expected;
      ++rows;
    }
    SIM_REQUIRE(rows == height - node.base_height,
            fmt::format("ldb: {} blocks in the store of {} at height {}", rows, node.id, height));
    const std::string marker = ldb("--column_family=meta --value_hex get current_height");
    SIM_REQUIRE(marker == fmt::format("0x{:016X}\n", height),
            fmt::format("ldb: height marker {} at height {}", marker, height));
    ldb_checked_ = true;
  }

  static constexpr auto kEpoch = std::chrono::hours(1000);

  SimConfig config_;
  std::mt19937_64 rng_;
  test_support::TempDir dir_;
  boost::asio::io_context io_;
  std::vector<ValidatorInfo> validators_;
  std::vector<Node> nodes_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
  Clock::duration now_{};
  std::uint64_t seq_ = 0;
  // The first block committed at each height by an honest node, and by which node.
  std::map<std::uint64_t, platform::Sha256Digest> chain_;
  std::map<std::uint64_t, std::size_t> first_committer_;
  std::uint64_t messages_ = 0, faults_ = 0, checks_ = 0;
  bool commits_since_check_ = false;
  std::optional<std::size_t> crashed_;
  Clock::duration crash_until_{};
  bool partitioned_ = false, partition_done_ = false, injected_ = false;
  std::size_t majority_ = 0;
  Clock::duration heal_at_{};
  std::uint64_t minority_cap_ = 0;
  std::set<platform::Sha256Digest> verified_certs_;
  std::vector<std::shared_ptr<SimpleBFT>> stopped_;
  // The hash each height's first proposal carried.
  std::map<std::uint64_t, platform::Sha256Digest> proposed_;
  // The outside key of the forged votes, and the forgeries of one height by view.
  platform::Ed25519SigningKey outsider_ = key_of(config_.seed + 1000, "outsider");
  std::uint64_t forged_height_ = 0;
  std::map<std::uint64_t, std::vector<CommitVote>> forged_;
  std::optional<std::size_t> joiner_;
  Clock::duration join_at_{};
  std::optional<std::size_t> equivocator_;
  std::optional<Fork> fork_;
  // Who signed the certificates of each block at the fork's height, and the two blocks once the
  // chain forked there.
  std::map<platform::Sha256Digest, std::set<std::string>> fork_signers_;
  std::optional<std::pair<platform::Sha256Digest, platform::Sha256Digest>> fork_blocks_;
  std::set<std::uint64_t> forks_;
  bool ldb_checked_ = false;
  // A receiver lagged in the last pump.
  bool lagged_ = false;
  std::uint64_t digest_ = 0xcbf29ce484222325ull;
};

}  // namespace

std::string_view to_string(Fault fault) noexcept {
  switch (fault) {
    case Fault::None: return "none";
    case Fault::Drops: return "drops";
    case Fault::LeaderCrash: return "leader-crash";
    case Fault::Partition: return "partition";
    case Fault::TopViewBlock: return "top-view-block";
    case Fault::FutureFlood: return "future-flood";
    case Fault::ForgedVotes: return "forged-votes";
    case Fault::Equivocator: return "equivocator";
    case Fault::SnapshotJoin: return "snapshot-join";
  }
  return "unknown";
}

std::string replay_command(const SimConfig& config) {
  return fmt::format("consensus_sim --validators {} --blocks {} --seed {} --fault {} --drop {}",
                     config.validators, config.blocks, config.seed, to_string(config.fault),
                     config.drop_percent);
}

SimResult run_simulation(const SimConfig& config) {
  // The engines check their own invariants too, at every step of every run.
  consensus::enable_invariant_checks();
  const VerifyMemoScope memo;
  SimResult result = Simulation(config).run();
  result.signatures_verified = memo.verified();
  result.signatures_remembered = memo.remembered();
  return result;
}

ThreadedResult run_threaded(std::size_t validators, std::uint64_t blocks, unsigned workers,
                            std::chrono::seconds time_limit) {
  consensus::enable_invariant_checks();
  ThreadedResult result;
  boost::asio::thread_pool pool(workers);
  std::vector<ValidatorInfo> list;
  for (std::size_t i = 0; i < validators; ++i) {
    const auto key = key_of(0, id_of(i)).verifying_key();
    list.push_back(ValidatorInfo{id_of(i), {key.begin(), key.end()},
                                 fmt::format("8.8.{}.{}:9000", i / 200, i % 200), "", 100, ""});
  }
  // Votes that overtook their block wait here, per target, until the target holds the block
  // or has moved past its height; nothing is dropped and no sender waits for a target.
  struct Parked {
    std::uint64_t height;
    platform::Sha256Digest hash;
    std::vector<std::uint8_t> bytes;
  };
  struct Peer {
    std::shared_ptr<SimpleBFT> engine;
    std::optional<consensus::EngineReceivers> receivers;
    std::mutex parking_mutex;
    std::vector<Parked> parked;
  };
  std::vector<Peer> peers(validators);
  consensus::DriverConfig config;
  config.block_interval = {};
  for (std::size_t i = 0; i < validators; ++i) {
    auto [engine, receivers] = SimpleBFT::create(id_of(i), key_of(0, id_of(i)), list, 0, nullptr,
                                                 pool.get_executor());
    peers[i].engine = std::move(engine);
    peers[i].receivers.emplace(std::move(receivers));
  }
  std::atomic<std::uint64_t> votes{0};
  std::atomic<bool> stop{false};
  auto ready = [](const SimpleBFT& target, std::uint64_t height, const platform::Sha256Digest& hash) {
    return target.get_current_height() >= height || target.get_pending_block(height, hash);
  };
  auto hand_over = [&](SimpleBFT& target, const std::vector<std::uint8_t>& bytes) {
    target.process_commit_vote(CommitVote::decode(bytes).value());
    ++votes;
  };
  // Hands over every parked vote the target can take now. A target comes to take a vote in one
  // of three ways, each followed by a call here: its height reaches the vote's (a commit, on its
  // commit receiver); a block given to it here becomes pending; its own proposal, or a block
  // replayed from its buffer after a commit, becomes pending (it votes for either, as both come
  // from the leader, and its own vote is followed by a call). A vote is parked only after a
  // check under the same lock (below), so no change can fall between the check and the parking.
  auto redeliver = [&](std::size_t to) {
    Peer& peer = peers[to];
    std::vector<Parked> due;
    {
      std::lock_guard lock(peer.parking_mutex);
      auto waiting = std::stable_partition(peer.parked.begin(), peer.parked.end(),
                                           [&](const Parked& vote) {
                                             return !ready(*peer.engine, vote.height, vote.hash);
                                           });
      std::move(waiting, peer.parked.end(), std::back_inserter(due));
      peer.parked.erase(waiting, peer.parked.end());
    }
    for (const Parked& vote : due) hand_over(*peer.engine, vote.bytes);
  };
  auto deliver_vote = [&](std::size_t to, const CommitVote& vote,
                          const std::vector<std::uint8_t>& bytes) {
    Peer& peer = peers[to];
    platform::Sha256Digest hash{};
    std::copy_n(vote.block_hash.begin(), std::min(hash.size(), vote.block_hash.size()),
                hash.begin());
    if (!ready(*peer.engine, vote.height, hash)) {
      // Checked again under the lock of the redeliveries: one that ran before this check
      // followed a change this check sees, and one that runs after it finds the vote parked.
      std::lock_guard lock(peer.parking_mutex);
      if (!ready(*peer.engine, vote.height, hash)) {
        peer.parked.push_back(Parked{vote.height, hash, bytes});
        return;
      }
    }
    hand_over(*peer.engine, bytes);
  };
  // One router task per sender: what it broadcasts goes to every other engine, decoded anew, each
  // delivery a task of its own, so the receivers' signature checks run side by side on the
  // workers rather than one after another in the sender's task.
  auto route = [&](std::size_t from) -> boost::asio::awaitable<void> {
    auto& out = *peers[from].receivers;
    auto forward_blocks = [&]() -> boost::asio::awaitable<void> {
      while (!stop) {
        auto block = co_await out.blocks_out.recv();
        if (!block) {
          if (block.error() == platform::ChannelErrc::lagged) continue;
          co_return;
        }
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
            platform::encode_record(BlockMessage::from_block(**block, id_of(from))));
        for (std::size_t to = 0; to < peers.size(); ++to) {
          if (to == from) continue;
          boost::asio::post(pool, [&, to, bytes] {
            auto message = platform::decode_record<BlockMessage>(*bytes).value();
            peers[to].engine->apply_external_block(message.to_block().value(),
                                                   message.proposer_peer_id);
            redeliver(to);
          });
        }
      }
    };
    auto forward_votes = [&]() -> boost::asio::awaitable<void> {
      while (!stop) {
        auto vote = co_await out.vote_broadcast.recv();
        if (!vote) {
          if (vote.error() == platform::ChannelErrc::lagged) continue;
          co_return;
        }
        auto sent = std::make_shared<const std::pair<CommitVote, std::vector<std::uint8_t>>>(
            *vote, vote->encode());
        for (std::size_t to = 0; to < peers.size(); ++to) {
          if (to == from) continue;
          boost::asio::post(pool, [&, to, sent] { deliver_vote(to, sent->first, sent->second); });
        }
        // The sender votes for a block once it holds it: also for one replayed from its buffer
        // after a commit, which comes after that commit's notice.
        redeliver(from);
      }
    };
    // A commit moves the target's height and replays its buffered blocks into pending ones.
    // The engine's own receiver of its commits was there from its first one.
    auto watch_commits = [&]() -> boost::asio::awaitable<void> {
      while (!stop) {
        auto block = co_await out.blocks.recv();
        if (!block && block.error() != platform::ChannelErrc::lagged) co_return;
        redeliver(from);
      }
    };
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (forward_blocks() && forward_votes() && watch_commits());
  };
  for (std::size_t i = 0; i < validators; ++i) {
    boost::asio::co_spawn(pool, peers[i].engine->run(std::move(peers[i].receivers->votes), config),
                          boost::asio::detached);
    boost::asio::co_spawn(pool, route(i), boost::asio::detached);
  }
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + time_limit;
  // Height 1's leader starts the chain; every commit lets the next leader go on.
  for (auto& peer : peers) boost::asio::post(pool, [engine = peer.engine] {
    engine->try_produce_block();
  });
  auto lowest = [&] {
    std::uint64_t h = ~std::uint64_t{0};
    for (auto& peer : peers) h = std::min(h, peer.engine->get_current_height());
    return h;
  };
  while (lowest() < blocks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  result.elapsed = std::chrono::steady_clock::now() - started;
  result.height = lowest();
  result.votes_processed = votes.load();
  stop = true;
  pool.stop();
  pool.join();
  result.ok = result.height >= blocks;
  if (!result.ok) {
    result.failure = fmt::format("reached height {} of {}", result.height, blocks);
    for (auto& peer : peers) {
      std::uint64_t lowest_parked = 0;
      for (const Parked& vote : peer.parked) {
        if (lowest_parked == 0 || vote.height < lowest_parked) lowest_parked = vote.height;
      }
      result.failure += fmt::format("; h={} v={} pending={} buffered={} parked={} (from h={})",
                                    peer.engine->get_current_height(),
                                    peer.engine->get_current_view(),
                                    peer.engine->get_pending_blocks_count(),
                                    peer.engine->get_buffered_blocks_count(), peer.parked.size(),
                                    lowest_parked);
    }
  }
  for (std::uint64_t h = 1; result.ok && h <= blocks; ++h) {
    const auto first = peers[0].engine->get_block(h);
    for (auto& peer : peers) {
      if (peer.engine->get_block(h) != first) {
        result.ok = false;
        result.failure = fmt::format("engines disagree at height {}", h);
        break;
      }
    }
  }
  return result;
}

}  // namespace networking::consensus_sim
