/*
 * Runs one validator. open builds its parts in order: the data directory, the overlay, the block
 * store, the consensus engine resumed from the store's highest block, the log of its own votes,
 * and the bindings of listed validators to peers. start hands each part's channel to a detached
 * coroutine on the worker executor. Gossip is decoded and fed to the engine; votes that arrive
 * before their block are held and replayed after each proposal. Committed blocks are batched, gaps
 * are filled from the engine's chain, and the batch is written to the store before the engine's
 * durable height moves; voting starts after a first catch-up, which reruns whenever the engine
 * buffers blocks or stalls.
 */
#include "networking/validator/validator_node.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "networking/consensus/hash_text.hpp"
#include "networking/validator/consensus_message.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace networking::validator {

namespace asio = boost::asio;
using consensus::CommitVote;
using consensus::SharedBlock;
using consensus::SimpleBFT;
using consensus::ViewChangeMessage;

namespace {

// A key whose byte count is not exactly the Ed25519 size gives nullopt, so open skips registering
// it while the entry can still be bound to its peer.
std::optional<platform::Ed25519PublicKey> public_key_of(const ValidatorInfo& info) {
  platform::Ed25519PublicKey key{};
  if (info.key_bytes.size() != key.size()) return std::nullopt;
  std::copy(info.key_bytes.begin(), info.key_bytes.end(), key.begin());
  return key;
}

// One overload per engine output, so publish<T> encodes any of them with the same call; a proposal
// wraps a copy of the shared block.
std::vector<std::uint8_t> encode_message(const SharedBlock& block) {
  return ConsensusMessage{ConsensusMessage::Proposal{*block}}.encode();
}
std::vector<std::uint8_t> encode_message(const CommitVote& vote) {
  return ConsensusMessage{vote}.encode();
}
std::vector<std::uint8_t> encode_message(const ViewChangeMessage& request) {
  return ConsensusMessage{request}.encode();
}

// The array is read at the result variant's index, so its order follows the alternatives of
// BlockApplyResult.
std::string_view outcome_name(const consensus::BlockApplyResult& result) {
  static constexpr std::string_view names[] = {"buffered", "conflict", "already committed",
                                               "rejected", "pending"};
  return names[result.value.index()];
}

// Suspends only the calling coroutine, on a timer bound to its own executor; no thread is blocked.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::vector<ValidatorInfo> validator_infos(const std::vector<ValidatorEntry>& entries) {
  std::vector<ValidatorInfo> infos;
  infos.reserve(entries.size());
  for (const ValidatorEntry& entry : entries) infos.push_back(entry.info);
  return infos;
}

boost::system::result<std::unique_ptr<ValidatorNode>, platform::Error> ValidatorNode::open(
    ValidatorSettings settings) {
  // The error_code form does not throw, and a directory that already exists is not an error.
  std::error_code made;
  std::filesystem::create_directories(settings.data_dir, made);
  if (made) {
    return platform::Error(fmt::format("cannot make the data directory {}: {}",
                                       settings.data_dir.string(), made.message()));
  }
  // Catch-up writes blocks with the same durability the store writer uses.
  settings.catchup.durability = settings.durability;
  auto network = p2p::P2PNetwork::create(settings.listen_address, settings.bootstrap_peers,
                                         settings.external_ip);
  if (!network) return platform::Error(network.error().message);
  const std::string peer_id = network->network->local_peer_id.to_base58();

  auto store = BlockStore::open(settings.data_dir / "blocks", peer_id);
  if (!store) return store.error();

  // The receivers are the engine's output channels; they sit unused until start() gives each one
  // to its coroutine.
  auto [engine, receivers] =
      SimpleBFT::create(settings.validator_id, settings.signing_key,
                        validator_infos(settings.validators), settings.min_stake, nullptr,
                        platform::worker_executor(), settings.clock);

  // Resume where the store ends; catch-up takes it on from there.
  const std::uint64_t height = store->get_current_height();
  // Height 0 means an empty store, so there is nothing to restore.
  if (height > 0) {
    std::optional<Block> highest = store->get_block(height);
    // A height the store reports but cannot read is fatal rather than a silent restart from zero.
    if (!highest) {
      return platform::Error(
          fmt::format("the store's highest block, at height {}, does not read", height));
    }
    const std::uint64_t view = highest->view;
    // The engine resumes at the stored height and that block's own view.
    engine->restore_from_persisted_state(height, view, std::move(highest));
    LOG_INFO("Resuming from the store at height {} view {}", height, view);
  }
  // Runs for an empty store too, so the engine knows that nothing is durable yet.
  engine->set_durable_height(height);

  // The votes signed before a restart, attached before the engine can sign again.
  auto votes = consensus::OwnVoteLog::open(settings.data_dir / "own_votes",
                                           settings.durability == Durability::device
                                               ? consensus::OwnVoteLog::Durability::Device
                                               : consensus::OwnVoteLog::Durability::PageCache);
  if (!votes) return platform::Error(votes.error());
  engine->attach_own_vote_log(std::move(*votes));

  std::vector<ValidatorIdentityBinding> bindings;
  for (const ValidatorEntry& entry : settings.validators) {
    // Registering the signing key does not depend on a peer id; binding does.
    if (auto key = public_key_of(entry.info)) {
      engine->register_validator_pubkey(entry.info.id, *key);
    }
    // An entry with no peer id is not bound, so handle_gossip later ignores proposals from its
    // peer.
    if (entry.peer_id.empty()) continue;
    ValidatorIdentityBinding binding;
    binding.validator_id = entry.info.id;
    binding.voter_id = entry.info.id;
    binding.peer_id = entry.peer_id;
    // Wall-clock seconds since the epoch, unlike the engine's clock, which is used for the
    // liveness checks.
    binding.registered_at = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    bindings.push_back(std::move(binding));
  }
  // The returned count can be lower than the number of listed validators; both numbers are logged.
  const std::size_t bound = engine->bind_validators(bindings);
  LOG_INFO("Validator {} opened: peer {}, {} of {} listed validators bound, store at height {}",
           settings.validator_id, peer_id, bound, settings.validators.size(), height);

  auto node = std::make_unique<ValidatorNode>(Token{}, std::move(settings), std::move(*network),
                                              std::move(*store), std::move(engine),
                                              std::move(receivers));
  // The writer's first batch starts just above this height.
  node->stored_height_.store(height);
  return node;
}

// network_view_ keeps a plain pointer because start() moves network_ into the overlay's run, and
// listen_addresses still needs to reach the overlay afterwards.
ValidatorNode::ValidatorNode(Token, ValidatorSettings settings, p2p::NewNetwork network,
                             BlockStore store, std::shared_ptr<SimpleBFT> engine,
                             consensus::EngineReceivers receivers)
    : settings_(std::move(settings)),
      network_(std::move(network.network)),
      network_view_(network_.get()),
      commands_(std::move(network.command_sender)),
      events_(std::move(network.event_receiver)),
      peer_id_(network_->local_peer_id.to_base58()),
      store_(std::move(store)),
      engine_(std::move(engine)),
      receivers_(std::move(receivers)),
      sync_(std::make_shared<ValidatorSync>(store_, engine_, commands_, settings_.catchup)) {
  // Stays false until store_commits writes a first batch from height zero and records its genesis
  // hash.
  genesis_set_ = store_.get_genesis_hash().has_value();
}

ValidatorNode::~ValidatorNode() = default;

// The swarm is queried on the overlay's own executor, and the calling thread blocks on the future
// until that query has run.
std::vector<std::string> ValidatorNode::listen_addresses() const {
  std::vector<std::string> addresses;
  if (network_view_ == nullptr) return addresses;
  p2p::P2PNetwork& network = *network_view_;
  auto listening = asio::co_spawn(
      network.executor(),
      [&]() -> asio::awaitable<std::vector<libp2p::Multiaddr>> {
        co_return network.swarm->listen_addresses();
      },
      asio::use_future);
  for (const auto& address : listening.get()) {
    // Each address gets the local peer id appended, so it can be dialled as it stands.
    addresses.push_back(address.with_peer_id(network.local_peer_id).to_string());
  }
  return addresses;
}

// start moves network_, events_ and the receivers into their coroutines, so it is meant to be
// called once, after open.
void ValidatorNode::start() {
  const auto executor = platform::worker_executor();
  asio::co_spawn(executor, p2p::P2PNetwork::run(std::move(network_)), asio::detached);
  asio::co_spawn(executor, run_events(std::move(*events_)), asio::detached);
  // A follower signs nothing, so it has nothing to say: its view-change requests name no
  // validator and every peer would refuse them.
  if (settings_.signing_key) {
    // Only a validator with a signing key gets the three publishers; the store writer and catch-up
    // below run for every node.
    asio::co_spawn(executor, publish(std::move(receivers_->blocks_out), "proposal"),
                   asio::detached);
    asio::co_spawn(executor, publish(std::move(receivers_->vote_broadcast), "vote"),
                   asio::detached);
    asio::co_spawn(executor, publish(std::move(receivers_->view_changes), "view change"),
                   asio::detached);
  }
  asio::co_spawn(executor, store_commits(std::move(receivers_->blocks)), asio::detached);
  asio::co_spawn(executor, catch_up_then_vote(std::move(receivers_->votes)), asio::detached);
}

// --- Gossip and sync traffic from the overlay ---

asio::awaitable<void> ValidatorNode::run_events(
    platform::ChannelReceiver<p2p::NetworkEvent> events) {
  // The loop ends when recv yields nothing, that is, when the overlay's event channel closes.
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, p2p::NetworkEvent::Message>) {
            handle_gossip(e);
          } else if constexpr (std::is_same_v<T, p2p::NetworkEvent::SyncRequest>) {
            auto answer = sync_->handle_sync_request(e.request);
            // A request sync_ gives no answer to gets no reply at all.
            if (!answer) return;
            p2p::NetworkCommand reply =
                p2p::NetworkCommand::SendSyncResponse{std::move(e.channel), std::move(*answer)};
            // try_send does not wait: when the overlay's queue is full the answer is dropped
            // instead of stalling every other event.
            if (!commands_.try_send(std::move(reply))) {
              LOG_DEBUG("Sync answer to {} dropped: the overlay's queue is full",
                        e.peer.to_base58());
            }
          } else if constexpr (!std::is_same_v<T, p2p::NetworkEvent::DHTResult>) {
            // DHT results are dropped; every other kind of event goes to sync_.
            sync_->deliver(std::move(e));
          }
        },
        event->value);
  }
  LOG_INFO("The overlay's events ended");
}

void ValidatorNode::handle_gossip(p2p::NetworkEvent::Message& message) {
  auto decoded = ConsensusMessage::decode(message.data);
  // A payload that does not decode as a whole message is logged at debug level and dropped.
  if (!decoded) {
    LOG_DEBUG("Gossip from {} ignored: {}", message.source.to_base58(), decoded.error().message);
    return;
  }
  const std::string source = message.source.to_base58();
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ConsensusMessage::Proposal>) {
          // The proposer is whoever signed the gossip, never a name the block gives itself.
          const auto binding = engine_->peer_mapper().lookup_by_peer_id(source);
          if (!binding) {
            LOG_DEBUG("Proposal at height {} from unbound peer {} ignored", m.block.height,
                      source);
            return;
          }
          const std::uint64_t height = m.block.height;
          const auto applied = engine_->apply_external_block(std::move(m.block),
                                                             binding->validator_id);
          LOG_DEBUG("Proposal at height {} from {}: {}", height, binding->validator_id,
                    outcome_name(applied));
          // Runs after every proposal, because the new block may be the one that held votes were
          // waiting for.
          replay_held_votes();
        } else if constexpr (std::is_same_v<T, CommitVote>) {
          // The hook sees every decoded vote, including ones that will only be held.
          if (on_vote_seen) on_vote_seen(m);
          // Comes before process_commit_vote because hold_vote reads the vote, which is then moved
          // into the engine.
          hold_vote(m);
          engine_->process_commit_vote(std::move(m));
        } else if constexpr (std::is_same_v<T, ViewChangeMessage>) {
          // The view change is judged together with the gossip source's peer id.
          const auto verdict = engine_->process_view_change(m, source);
          LOG_DEBUG("View change for view {} from {}: {}", m.new_view, source,
                    consensus::to_string(verdict));
        }
      },
      decoded->value);
}

// The engine counts a vote only for a block it holds: a vote that overtook its proposal on the
// gossip is kept and counted again when the block arrives.
void ValidatorNode::hold_vote(const CommitVote& vote) {
  // Only votes above the committed height and at most kHeldVoteHeights ahead are held: with
  // committed height 10 and a window of 4, heights 11 to 14.
  const std::uint64_t committed = engine_->get_current_height();
  platform::Sha256Digest hash{};
  // A hash whose length is not exactly the SHA-256 size cannot form a key and is not held.
  if (vote.height <= committed || vote.height > committed + kHeldVoteHeights ||
      vote.block_hash.size() != hash.size()) {
    return;
  }
  std::copy(vote.block_hash.begin(), vote.block_hash.end(), hash.begin());
  // If the engine already holds the block it counts the vote itself, so there is no need to hold
  // it.
  if (engine_->get_pending_block(vote.height, hash)) return;
  // kMaxHeldVotes caps votes across all heights; past the cap a vote still reaches the engine but
  // is not kept.
  if (held_count_ >= kMaxHeldVotes) return;
  held_votes_[{vote.height, hash}].push_back(vote);
  ++held_count_;
}

// Walks every held (height, hash): committed heights are discarded, blocks now pending get their
// votes replayed, and the rest stay held.
void ValidatorNode::replay_held_votes() {
  if (held_votes_.empty()) return;
  const std::uint64_t committed = engine_->get_current_height();
  for (auto it = held_votes_.begin(); it != held_votes_.end();) {
    const auto& [height, hash] = it->first;
    const bool stale = height <= committed;
    if (!stale && !engine_->get_pending_block(height, hash)) {
      ++it;
      continue;
    }
    // The votes are moved out before erase destroys the entry; held_count_ keeps matching the
    // total number of votes in the map.
    std::vector<CommitVote> votes = std::move(it->second);
    held_count_ -= votes.size();
    // erase returns the next iterator, so the walk continues without skipping an entry.
    it = held_votes_.erase(it);
    if (stale) continue;
    for (CommitVote& vote : votes) engine_->process_commit_vote(std::move(vote));
  }
}

// --- What the engine produces, out to the gossip ---

template <class T>
asio::awaitable<void> ValidatorNode::publish(platform::BroadcastReceiver<T> produced,
                                             std::string_view what) {
  for (;;) {
    auto next = co_await produced.recv();
    if (!next) {
      // lagged means the broadcast skipped messages this receiver had not read; receiving goes on,
      // and those messages are never sent.
      if (next.error() == platform::ChannelErrc::lagged) {
        LOG_WARN("Own {} messages were lost before they reached the overlay", what);
        continue;
      }
      // Any other error means the channel closed, and the publisher ends.
      break;
    }
    // Named first: g++ 12 frees temporaries of a co_await's operand too early.
    p2p::NetworkCommand command = p2p::NetworkCommand::Broadcast{encode_message(*next)};
    // Awaiting send applies the overlay's back-pressure; false means the command channel closed.
    const bool sent = co_await commands_.send(std::move(command));
    if (!sent) break;
  }
}

// --- Commits into the store ---

asio::awaitable<void> ValidatorNode::store_commits(
    platform::BroadcastReceiver<SharedBlock> commits) {
  std::vector<SharedBlock> queued;
  for (;;) {
    auto first = co_await commits.recv();
    if (!first) {
      // Only a closed channel ends the writer; after a lag the missed heights are taken from the
      // engine's chain with the next commit.
      if (first.error() != platform::ChannelErrc::lagged) break;
      // What was missed is filled in from the engine's chain below, with the next commit.
      LOG_WARN("The store writer fell behind the commits; filling the gap from the chain");
      continue;
    }
    // One awaited commit, then up to kMaxCommitBatch minus one more already queued, taken without
    // waiting.
    queued.clear();
    queued.push_back(std::move(*first));
    while (queued.size() < kMaxCommitBatch) {
      auto more = commits.try_recv();
      if (!more) break;
      queued.push_back(std::move(*more));
    }

    // In height order from the first height not stored yet, with the gaps (a lag, or blocks
    // the broadcast carried while catch-up wrote ahead) taken from the engine's chain.
    const std::uint64_t stored = std::max(stored_height_.load(), store_.get_current_height());
    const std::uint64_t top = std::max_element(queued.begin(), queued.end(),
                                               [](const SharedBlock& a, const SharedBlock& b) {
                                                 return a->height < b->height;
                                               })->block->height;
    // A batch whose heights are all stored already is skipped.
    if (top <= stored) continue;
    std::vector<Block> filled;
    std::vector<const Block*> batch;
    // Reserving up front keeps filled from reallocating, because batch holds pointers into it and
    // a reallocation would leave them dangling.
    filled.reserve(top - stored);
    std::uint64_t reached = stored;
    // For example, with stored 10 and queued heights 12 and 13, height 11 comes from the engine's
    // chain and 12 and 13 from the queue, so the batch is 11 to 13 and reached is 13.
    for (std::uint64_t height = stored + 1; height <= top; ++height) {
      const auto it = std::find_if(queued.begin(), queued.end(), [&](const SharedBlock& block) {
        return block->height == height;
      });
      if (it != queued.end()) {
        batch.push_back(it->block.get());
      } else if (auto block = engine_->get_block(height)) {
        filled.push_back(std::move(*block));
        batch.push_back(&filled.back());
      } else {
        LOG_WARN("Committed block at height {} is no longer held; catch-up must bring it", height);
        // Stopping at the first missing height keeps what is written contiguous; reached stays at
        // the last height included.
        break;
      }
      reached = height;
    }
    // The batch is empty when even stored + 1 could not be found.
    if (batch.empty()) continue;

    const Durability durability = settings_.durability;
    const BlockStore& store = store_;
    // The by-reference captures stay valid because this coroutine stays suspended on disk_.run
    // until the write finishes.
    auto write = [&store, &batch, durability] { return store.put_blocks(batch, durability); };
    const auto written = co_await disk_.run(std::move(write));
    if (!written) {
      LOG_ERROR("Committed blocks {} to {} not stored: {}", stored + 1, reached,
                platform::error_report(written.error()));
      // On failure stored_height_ is unchanged, so the next commit retries from the same height.
      continue;
    }
    // The stored height and the engine's durable height move only after a successful write.
    stored_height_.store(reached);
    engine_->set_durable_height(reached);
    // stored == 0 means the batch starts at height 1, so its front block is the genesis block.
    if (!genesis_set_ && stored == 0) {
      const platform::Sha256Digest genesis = batch.front()->hash();
      if (const auto set = store_.set_genesis_hash(genesis); set) genesis_set_ = true;
    }
  }
}

// --- Catch-up, then voting ---

asio::awaitable<void> ValidatorNode::catch_up_then_vote(
    platform::ChannelReceiver<CommitVote> own_votes) {
  // Every other validator, or as many as came within the limit: a chain that starts together
  // then begins together, and a restarted validator learns how far the others are.
  std::size_t others = 0;
  // Counts the listed validators other than this one; a node whose id is not listed counts all of
  // them.
  for (const ValidatorEntry& entry : settings_.validators) {
    if (entry.info.id != settings_.validator_id) ++others;
  }
  // Waits at most kPeerWait and returns how many of those peers actually connected.
  const std::size_t connected = co_await sync_->wait_for_peers(others, kPeerWait);
  LOG_INFO("{} of {} other validators connected", connected, others);
  co_await catch_up();
  const auto executor = co_await asio::this_coro::executor;
  // The engine's vote loop and liveness loop start only after the first catch-up, so they begin
  // from the caught-up height; own_votes moves into run.
  asio::co_spawn(executor, engine_->run(std::move(own_votes), settings_.driver), asio::detached);
  asio::co_spawn(executor, engine_->run_liveness_loop(settings_.driver), asio::detached);
  // Never returns: after starting the engine, this coroutine keeps checking whether the node has
  // fallen behind.
  co_await watch_for_falling_behind();
}

// Catches up from the peers, then records how far the store has come.
asio::awaitable<void> ValidatorNode::catch_up() {
  const CatchupOutcome outcome = co_await sync_->run_catchup();
  // Only logged, and passed to the hook, when blocks were applied or catch-up stopped short of its
  // target.
  if (outcome.applied > 0 || outcome.stop != CatchupStop::at_target) {
    LOG_INFO("Catch-up from height {} to {} ({} blocks): {}{}{}", outcome.start_height,
             outcome.height, outcome.applied, to_string(outcome.stop),
             outcome.detail.empty() ? "" : ": ", outcome.detail);
    if (on_catchup) on_catchup(outcome);
  }
  const std::uint64_t stored = store_.get_current_height();
  // Catch-up writes to the store itself; a comparison guards the update so neither stored_height_
  // nor the durable height ever moves back.
  if (stored > stored_height_.load()) {
    stored_height_.store(stored);
    engine_->set_durable_height(stored);
  }
}

// A validator that missed blocks (a partition, a slow start, lost gossip) sees the blocks
// above them put aside, or no progress at all: it catches up again.
asio::awaitable<void> ValidatorNode::watch_for_falling_behind() {
  for (;;) {
    co_await sleep_for(kFallingBehindCheck);
    // Buffered blocks mean the engine holds blocks above a height it is missing.
    const bool buffered = engine_->get_buffered_blocks_count() > 0;
    // Stalled means no progress for longer than one check period, measured on the engine's own
    // clock.
    const bool stalled =
        engine_->clock().monotonic() - engine_->get_last_progress() > kFallingBehindCheck;
    // catch_up is awaited inline, so the next check waits until it is done.
    if (buffered || stalled) co_await catch_up();
  }
}
}  // namespace networking::validator
