// One validator assembled from its parts: the overlay, the consensus engine, the block store,
// block sync and the record of its own votes, and the drivers that carry what each produces to
// the others.
//
//   overlay gossip ──> proposals, votes, view changes ──> engine ──> commits ──> block store
//   engine's own proposals, votes, view changes ──> overlay gossip
//   overlay sync requests ──> the store's answers;   catch-up ──> engine and store
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "networking/block_store.hpp"
#include "networking/consensus/driver.hpp"
#include "networking/consensus/own_vote_log.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "networking/libp2p/multiaddr.hpp"
#include "networking/p2p/p2p.hpp"
#include "networking/validator_sync.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/ed25519.hpp"
#include "platform/error.hpp"

namespace networking::validator {

inline constexpr std::string_view kLogTarget = "networking::validator";

// Votes for blocks this validator has not seen yet are held for the proposal at most this many
// heights above the committed one, and at most this many in all.
inline constexpr std::uint64_t kHeldVoteHeights = 16;
inline constexpr std::size_t kMaxHeldVotes = 4096;
// How long a starting validator waits for the other validators' peers before it goes on with
// those that came.
inline constexpr std::chrono::seconds kPeerWait{10};
// How often a running validator looks whether it fell behind.
inline constexpr std::chrono::seconds kFallingBehindCheck{2};
// The most committed blocks written to the store in one batch (one sync).
inline constexpr std::size_t kMaxCommitBatch = 256;

// One entry of the validator list with the overlay peer it runs behind.
struct ValidatorEntry {
  // Its id, its Ed25519 public key (32 bytes in key_bytes), its endpoint and its stake.
  ValidatorInfo info;
  // The base58 peer id of its overlay node; empty when not known in advance (a probe can bind
  // it later).
  std::string peer_id;
};

struct ValidatorSettings {
  std::string validator_id;
  // None: the node follows the chain (applies proposals, counts votes, stores commits) and
  // never signs.
  std::optional<platform::Ed25519SigningKey> signing_key;
  std::vector<ValidatorEntry> validators;
  std::int64_t min_stake = 0;
  // The block store goes to `data_dir / "blocks"`, the record of own votes beside it to
  // `data_dir / "own_votes"`.
  std::filesystem::path data_dir;
  libp2p::Multiaddr listen_address;
  std::vector<std::string> bootstrap_peers;
  std::optional<std::string> external_ip;
  // How far a commit, and an own vote, has gone before the node goes on: onto the device (a
  // validator's setting) or into the page cache (tests and simulations).
  Durability durability = Durability::device;
  consensus::DriverConfig driver;
  // The engine's clocks (its leader time-out and block interval run on the monotonic one).
  consensus::EngineClock clock;
  // Its durability is set from `durability` above.
  CatchupSettings catchup;
};

class ValidatorNode {
 public:
  // Opens the store and the own-vote record, makes the overlay and the engine, restores the
  // engine from the store's highest block and binds the listed validators' peers. Nothing runs
  // before start(). Runs inside the runtime (the overlay needs its workers).
  static boost::system::result<std::unique_ptr<ValidatorNode>, platform::Error> open(
      ValidatorSettings settings);

  ValidatorNode(const ValidatorNode&) = delete;
  ValidatorNode& operator=(const ValidatorNode&) = delete;
  ~ValidatorNode();

  // Starts the overlay and the drivers on the runtime's workers, catches up with the peers and
  // then lets the engine vote and propose. They run until the runtime stops.
  void start();

  const std::shared_ptr<consensus::SimpleBFT>& engine() const noexcept { return engine_; }
  const BlockStore& store() const noexcept { return store_; }
  const std::string& peer_id() const noexcept { return peer_id_; }
  // The highest height written to the store by this node's drivers (commits and catch-up).
  std::uint64_t stored_height() const noexcept { return stored_height_.load(); }
  // The listen addresses of the overlay, with this node's peer id; empty until it listens.
  std::vector<std::string> listen_addresses() const;

  // Called for every vote this node sees on the gossip, before the engine counts it (the peer
  // tests check them all for double votes). Set before start().
  std::function<void(const consensus::CommitVote&)> on_vote_seen;
  // Called after every catch-up that applied blocks or did not reach its target.
  std::function<void(const CatchupOutcome&)> on_catchup;

 private:
  struct Token {};

 public:
  ValidatorNode(Token, ValidatorSettings settings, p2p::NewNetwork network, BlockStore store,
                std::shared_ptr<consensus::SimpleBFT> engine, consensus::EngineReceivers receivers);

 private:
  boost::asio::awaitable<void> run_events(platform::ChannelReceiver<p2p::NetworkEvent> events);
  void handle_gossip(p2p::NetworkEvent::Message& message);
  void hold_vote(const consensus::CommitVote& vote);
  void replay_held_votes();

  template <class T>
  boost::asio::awaitable<void> publish(platform::BroadcastReceiver<T> produced,
                                       std::string_view what);
  boost::asio::awaitable<void> store_commits(platform::BroadcastReceiver<consensus::SharedBlock> commits);
  boost::asio::awaitable<void> catch_up();
  boost::asio::awaitable<void> catch_up_then_vote(platform::ChannelReceiver<consensus::CommitVote> own_votes);
  boost::asio::awaitable<void> watch_for_falling_behind();

  ValidatorSettings settings_;
  std::unique_ptr<p2p::P2PNetwork> network_;
  p2p::P2PNetwork* network_view_ = nullptr;  // valid while the overlay runs
  platform::ChannelSender<p2p::NetworkCommand> commands_;
  std::optional<platform::ChannelReceiver<p2p::NetworkEvent>> events_;
  std::string peer_id_;
  BlockStore store_;
  std::shared_ptr<consensus::SimpleBFT> engine_;
  std::optional<consensus::EngineReceivers> receivers_;
  std::shared_ptr<ValidatorSync> sync_;
  platform::BlockingPool disk_{1};
  std::atomic<std::uint64_t> stored_height_{0};
  bool genesis_set_ = false;
  // Votes whose block has not arrived, by height and block hash; the event task's alone.
  std::map<std::pair<std::uint64_t, platform::Sha256Digest>, std::vector<consensus::CommitVote>>
      held_votes_;
  std::size_t held_count_ = 0;
};

// The settings' validator list as the engine takes it.
std::vector<ValidatorInfo> validator_infos(const std::vector<ValidatorEntry>& entries);

}  // namespace networking::validator
