#include "consensus_sim/sim.hpp"

#include <algorithm>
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

#include "networking/block_store.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "networking/consensus_bridge.hpp"
#include "networking/sync_protocol/codec.hpp"
#include "networking/validator_sync.hpp"
#include "platform/binary_record.hpp"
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

void require(bool condition, const std::string& what) {
  if (!condition) throw CheckFailed(what);
}

std::string id_of(std::size_t i) { return fmt::format("validator-{:02}", i); }

platform::Ed25519SigningKey key_of(std::uint64_t seed, std::string_view name) {
  return platform::Ed25519SigningKey::from_seed(
      platform::sha256(platform::byte_view(fmt::format("sim-key/{}/{}", seed, name))));
}

enum class Kind { Block, Vote, ViewChange, Tick };

struct Event {
  Clock::duration at{};
  std::uint64_t seq = 0;
  Kind kind = Kind::Tick;
  std::size_t from = 0;
  std::size_t to = 0;
  std::vector<std::uint8_t> bytes;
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
    for (std::size_t i = 0; i < config_.validators; ++i) {
      nodes_.emplace_back();
      Node& node = nodes_.back();
      node.id = id_of(i);
      node.store_path = dir_.path() / node.id;
      start(i, false);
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
    result.virtual_time = std::chrono::duration_cast<std::chrono::milliseconds>(now_);
    return result;
  }

 private:
  // --- Nodes ---

  void start(std::size_t i, bool from_store) {
    Node& node = nodes_[i];
    auto opened = BlockStore::open(node.store_path, "peer-" + node.id);
    require(opened.has_value(), "store does not open for " + node.id);
    node.store.emplace(std::move(*opened));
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
    if (from_store) {
      // Its own votes were in memory only: it catches up with the others before it proposes
      // or votes again, so it never signs a second block at a height it voted on before.
      const std::uint64_t height = node.store->get_current_height();
      std::optional<Block> highest = node.store->get_block(height);
      const std::uint64_t view = highest ? highest->view : 0;
      engine->restore_from_persisted_state(height, view, std::move(highest));
      for (std::size_t peer = 0; peer < nodes_.size(); ++peer) {
        while (catch_up_from(i, peer)) {
        }
      }
    }
    boost::asio::co_spawn(io_, engine->run(std::move(node.receivers->votes), driver_config()),
                          boost::asio::detached);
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

  void send(Kind kind, std::size_t from, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t to = 0; to < nodes_.size(); ++to) {
      if (to == from) continue;
      ++messages_;
      if (cut(from, to)) continue;
      if (config_.drop_percent > 0 && percent() < config_.drop_percent) continue;
      const int copies = percent() < config_.duplicate_percent ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        schedule(Event{now_ + delay(), 0, kind, from, to, bytes});
      }
    }
  }

  unsigned percent() { return static_cast<unsigned>(rng_() % 100); }
  Clock::duration delay() {
    const auto ms = config_.max_delay.count();
    return std::chrono::microseconds(rng_() % static_cast<std::uint64_t>(ms * 1000 + 1));
  }

  // Moves what every engine put out to the network, and committed blocks to its store.
  void pump() {
    io_.poll();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      Node& node = nodes_[i];
      if (node.down) continue;
      auto& out = *node.receivers;
      while (auto block = out.blocks_out.try_recv()) {
        proposed_.try_emplace((*block)->height, block->hash);
        send(Kind::Block, i, platform::encode_record(BlockMessage::from_block(**block, node.id)));
      }
      while (auto vote = out.vote_broadcast.try_recv()) send(Kind::Vote, i, vote->encode());
      while (auto request = out.view_changes.try_recv()) {
        send(Kind::ViewChange, i, request->encode());
      }
      while (auto block = out.blocks.try_recv()) store_commit(i, *block);
    }
  }

  void store_commit(std::size_t i, const SharedBlock& block) {
    Node& node = nodes_[i];
    require(node.store->put_block(block->height, *block).has_value(),
            fmt::format("{} could not store height {}", node.id, block->height));
    record_commit(i, block->height, block.hash, false);
  }

  // --- Delivery ---

  void deliver(const Event& event) {
    Node& node = nodes_[event.to];
    if (node.down) return;
    // A partition also cuts what was on its way.
    if (event.kind != Kind::Tick && cut(event.from, event.to)) return;
    SimpleBFT& engine = *node.engine;
    switch (event.kind) {
      case Kind::Block: {
        auto message = platform::decode_record<BlockMessage>(event.bytes);
        require(message.has_value(), "a block message does not decode");
        auto block = message->to_block();
        require(block.has_value(), "a block does not decode");
        engine.apply_external_block(std::move(*block), message->proposer_peer_id);
        break;
      }
      case Kind::Vote: {
        auto vote = CommitVote::decode(event.bytes);
        require(vote.has_value(), "a vote does not decode");
        engine.process_commit_vote(std::move(*vote));
        break;
      }
      case Kind::ViewChange: {
        auto request = ViewChangeMessage::decode(event.bytes);
        require(request.has_value(), "a view-change message does not decode");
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
      require(sent.has_value(), "a sync request does not encode");
      auto answer = responder.handle_sync_request(
          sync_protocol::codec::decode(platform::ByteView(**sent)).value());
      require(answer.has_value(), "a sync request draws no answer");
      auto bytes = sync_protocol::codec::encode(*answer);
      require(bytes.has_value(), "a sync answer does not encode");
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
      require(block.has_value(), "a synced block does not decode");
      const SharedBlock shared = SharedBlock::make(std::move(*block));
      if (!node.engine->apply_synced_block_no_vote(shared)) return false;
      require(node.store->put_block(shared->height, *shared).has_value(), "synced block not stored");
      record_commit(i, shared->height, shared.hash, true);
    }
    return !range.blocks.empty();
  }

  // --- Invariants ---

  void record_commit(std::size_t i, std::uint64_t height, const platform::Sha256Digest& hash,
                     bool synced) {
    Node& node = nodes_[i];
    require(!node.committed.contains(height) || node.committed[height] == hash,
            fmt::format("{} committed height {} twice with different blocks", node.id, height));
    node.committed[height] = hash;
    auto [agreed, fresh] = chain_.try_emplace(height, hash);
    require(fresh || agreed->second == hash,
            fmt::format("{} committed a different block at height {}", node.id, height));
    if (!synced) {
      const auto cert = node.engine->get_quorum_cert(height);
      require(cert.has_value(), fmt::format("{} has no certificate for {}", node.id, height));
      // Engines that heard the same votes hold the same certificate: each is checked once.
      if (verified_certs_.insert(platform::sha256(cert->encode())).second) {
        require(cert->verify_signatures(validators_.size()).has_value(),
                fmt::format("certificate of height {} at {} does not verify", height, node.id));
      }
    }
    if (height > 1 && chain_.contains(height - 1)) {
      const auto block = node.engine->get_block(height);
      require(block.has_value(), "committed block not held");
      const auto& prev = chain_.at(height - 1);
      require(block->prev_hash == std::vector<std::uint8_t>(prev.begin(), prev.end()),
              fmt::format("height {} does not chain onto {}", height, height - 1));
    }
    commits_since_check_ = true;
  }

  void check() {
    ++checks_;
    for (Node& node : nodes_) {
      if (node.down) continue;
      const std::uint64_t height = node.engine->get_current_height();
      require(height >= node.height_seen, fmt::format("{} went back to {}", node.id, height));
      node.height_seen = height;
      if (commits_since_check_) {
        require(node.store->get_current_height() == height,
                fmt::format("{} store marker {} at height {}", node.id,
                            node.store->get_current_height(), height));
        require(node.store->block_count() == height,
                fmt::format("{} store holds {} blocks at height {}", node.id,
                            node.store->block_count(), height));
      }
      require(node.engine->get_buffered_blocks_count() <= consensus::kMaxBufferedBlocks,
              "buffer bound exceeded");
    }
    commits_since_check_ = false;
  }

  bool done() const {
    return std::all_of(nodes_.begin(), nodes_.end(), [&](const Node& node) {
      return !node.down && node.engine->get_current_height() >= config_.blocks;
    });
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
          start(*crashed_, true);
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
            require(nodes_[i].engine->get_current_height() <= minority_cap_,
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
            require(node.engine->get_current_view() == view, "a top-view block moved the view");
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
            require(node.engine->get_buffered_blocks_count() <= consensus::kMaxBufferedBlocks,
                    "the flood went past the buffer bound");
          }
        }
        break;
      case Fault::ForgedVotes:
        forge_votes();
        break;
      case Fault::None:
      case Fault::Drops:
        break;
    }
  }

  void forge_votes() {
    if (percent() >= 2) return;
    const platform::Ed25519SigningKey outside = key_of(config_.seed + 1000, "outsider");
    const std::uint64_t height = max_height() + 1;
    for (Node& node : nodes_) {
      if (node.down) continue;
      if (const auto found = proposed_.find(height); found != proposed_.end()) {
        const auto& hash = found->second;
        const std::vector<std::uint8_t> bytes(hash.begin(), hash.end());
        const std::uint64_t view = node.engine->get_current_view();
        const std::vector<std::string> forged_ids = {nodes_[0].id, "", "validator-", "validator-0"};
        for (const std::string& id : forged_ids) {
          node.engine->process_commit_vote(
              CommitVote::new_signed(node.engine->get_chain_id(), height, view, bytes, id, outside));
          ++faults_;
        }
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
      require(now_ < config_.time_limit,
              fmt::format("target height {} not reached in {}s (height {})", config_.blocks,
                          config_.time_limit.count(), max_height()));
      require(!queue_.empty(), "nothing left to deliver");
      Event event = queue_.top();
      queue_.pop();
      now_ = std::max(now_, event.at);
      if (event.kind == Kind::Tick) {
        schedule(Event{now_ + kTick, 0, Kind::Tick, event.to, event.to, {}});
      }
      deliver(event);
      pump();
      inject();
      pump();
      check();
    }
    for (const Node& node : nodes_) {
      require(node.engine->get_equivocation_evidence().empty(),
              fmt::format("{} holds equivocation evidence against honest validators", node.id));
      for (const ValidatorInfo& v : validators_) {
        require(!node.engine->is_validator_ejected(v.id),
                fmt::format("{} ejected {} though it followed the protocol", node.id, v.id));
      }
    }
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
  std::map<std::uint64_t, platform::Sha256Digest> chain_;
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
  }
  return "unknown";
}

std::string replay_command(const SimConfig& config) {
  return fmt::format("consensus_sim --validators {} --blocks {} --seed {} --fault {} --drop {}",
                     config.validators, config.blocks, config.seed, to_string(config.fault),
                     config.drop_percent);
}

SimResult run_simulation(const SimConfig& config) { return Simulation(config).run(); }

ThreadedResult run_threaded(std::size_t validators, std::uint64_t blocks, unsigned workers,
                            std::chrono::seconds time_limit) {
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
  // Hands over every parked vote the target can take now. Called after each block given to the
  // target, each commit of the target and each vote of its own, and by a sender right after it
  // parks a vote (the change it waited for may have come between its check and its parking).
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
    if (ready(*peer.engine, vote.height, hash)) {
      hand_over(*peer.engine, bytes);
      return;
    }
    {
      std::lock_guard lock(peer.parking_mutex);
      peer.parked.push_back(Parked{vote.height, hash, bytes});
    }
    redeliver(to);
  };
  // One router task per sender: what it broadcasts goes to every other engine, decoded anew.
  auto route = [&](std::size_t from) -> boost::asio::awaitable<void> {
    auto& out = *peers[from].receivers;
    auto forward_blocks = [&]() -> boost::asio::awaitable<void> {
      while (!stop) {
        auto block = co_await out.blocks_out.recv();
        if (!block) {
          if (block.error() == platform::ChannelErrc::lagged) continue;
          co_return;
        }
        const auto bytes = platform::encode_record(BlockMessage::from_block(**block, id_of(from)));
        for (std::size_t to = 0; to < peers.size(); ++to) {
          if (to == from) continue;
          auto message = platform::decode_record<BlockMessage>(bytes).value();
          peers[to].engine->apply_external_block(message.to_block().value(),
                                                 message.proposer_peer_id);
          redeliver(to);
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
        const auto bytes = vote->encode();
        for (std::size_t to = 0; to < peers.size(); ++to) {
          if (to != from) deliver_vote(to, *vote, bytes);
        }
        // The sender votes for a block once it holds it: also for one replayed from its buffer
        // after a commit, which comes after that commit's notice.
        redeliver(from);
      }
    };
    // A commit moves the target's height and replays its buffered blocks into pending ones.
    auto watch_commits = [&]() -> boost::asio::awaitable<void> {
      auto commits = peers[from].engine->subscribe_blocks();
      while (!stop) {
        auto block = co_await commits.recv();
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
      result.failure += fmt::format("; h={} v={} pending={} buffered={} parked={}",
                                    peer.engine->get_current_height(),
                                    peer.engine->get_current_view(),
                                    peer.engine->get_pending_blocks_count(),
                                    peer.engine->get_buffered_blocks_count(), peer.parked.size());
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
