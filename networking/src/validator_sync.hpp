// Block sync between validators: the answering side, and the catch-up of a validator that fell
// behind.
//
// The catch-up API:
//
//   struct CatchupSettings {
//     Durability durability = Durability::device;
//     std::chrono::milliseconds request_timeout{5000};
//     std::size_t in_flight = 4;
//     std::uint64_t window_heights = 500;
//   };
//   using SyncInput = std::variant<p2p::NetworkEvent::PeerConnected,
//                                  p2p::NetworkEvent::PeerDisconnected,
//                                  p2p::NetworkEvent::SyncStatusResponse,
//                                  p2p::NetworkEvent::SyncBlockRangeResponse>;
//   struct PeerStatus { std::string peer_id; std::string validator_id;
//                       sync_protocol::StatusResponse status; };
//   enum class CatchupStop { at_target, no_peers, no_quorum, fetch_failed, diverged,
//                            apply_failed, store_failed };
//   std::string_view to_string(CatchupStop stop) noexcept;
//   struct CatchupOutcome { std::uint64_t start_height; std::uint64_t height;
//                           std::uint64_t applied; CatchupStop stop; std::string detail; };
//
//   ValidatorSync(BlockStore store, std::shared_ptr<consensus::SimpleBFT> engine,
//                 platform::ChannelSender<p2p::NetworkCommand> commands,
//                 CatchupSettings settings = {});
//   void deliver(SyncInput input);                         // any thread, never waits
//   awaitable<std::size_t> wait_for_peers(std::size_t min_peers, std::chrono::milliseconds limit);
//   awaitable<std::vector<PeerStatus>> query_peer_statuses(std::chrono::milliseconds limit);
//   awaitable<CatchupOutcome> run_catchup();
//   std::size_t connected_validator_peers() const;
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "networking/block_store.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "networking/p2p/p2p.hpp"
#include "networking/sync_protocol/catchup.hpp"
#include "networking/sync_protocol/codec.hpp"
#include "networking/sync_protocol/messages.hpp"
#include "platform/channel.hpp"
#include "platform/signal.hpp"

namespace networking {

inline constexpr std::string_view kValidatorSyncLogTarget = "networking::validator_sync";

// How catch-up fetches and stores.
struct CatchupSettings {
  // How far each stored window has gone when the next one is fetched.
  Durability durability = Durability::device;
  // How long one status or range request may stay unanswered; the overlay reports no failed
  // request, so this is also how long a dead peer costs.
  std::chrono::milliseconds request_timeout{5000};
  // Range requests out at once.
  std::size_t in_flight = 4;
  // Heights fetched, checked, applied and stored together (at most
  // sync_protocol::kMaxWindowHeights): what catch-up holds in memory at once.
  std::uint64_t window_heights = 500;
};

// The overlay events catch-up needs, as the validator's event loop copies them in.
using SyncInput = std::variant<p2p::NetworkEvent::PeerConnected, p2p::NetworkEvent::PeerDisconnected,
                               p2p::NetworkEvent::SyncStatusResponse,
                               p2p::NetworkEvent::SyncBlockRangeResponse>;

// One other eligible validator's answer to GetStatus.
struct PeerStatus {
  std::string peer_id;
  std::string validator_id;
  sync_protocol::StatusResponse status;
};

// Why run_catchup returned.
enum class CatchupStop {
  // No height above ours is held by as many other validators as a block needs to be vouched
  // for: caught up.
  at_target,
  // No other eligible validator is connected, or none answered.
  no_peers,
  // Fewer validators answered than a block needs, or those ahead gave different blocks.
  no_quorum,
  // The vouched blocks could not be fetched: every peer that holds them failed or went away.
  fetch_failed,
  // The vouched chain does not link onto our own chain.
  diverged,
  // The engine refused a checked block (its height moved meanwhile, say).
  apply_failed,
  // The block store refused a write; the engine is then ahead of the store.
  store_failed,
};
std::string_view to_string(CatchupStop stop) noexcept;

struct CatchupOutcome {
  // The engine's height when catch-up began and when it stopped.
  std::uint64_t start_height = 0;
  std::uint64_t height = 0;
  // Blocks applied and stored.
  std::uint64_t applied = 0;
  CatchupStop stop = CatchupStop::at_target;
  // Why, in words, for the log.
  std::string detail;
};

// Answers peers' block-sync requests from the local block store, and, when built with an engine
// and the overlay's command queue, catches the engine up from its peers.
//
// Answering is stateless apart from the store: any number of threads may call
// handle_sync_request at once. Catch-up: deliver() is safe from any thread and never waits;
// wait_for_peers, query_peer_statuses and run_catchup are coroutines of which one runs at a
// time, on any executor; the object must outlive them.
class ValidatorSync {
 public:
  // `max_response_bytes` bounds the encoding of every answer; the requester refuses larger
  // ones, so it is the overlay's response cap outside tests.
  explicit ValidatorSync(BlockStore store,
                         std::size_t max_response_bytes = sync_protocol::codec::kMaxSyncResponseBytes);

  // The answer to a peer's request, or nothing for a message that is itself an answer.
  //  - GetStatus: Status with the current height, the hash of the block stored at that height
  //    (empty when none reads), the genesis hash (empty when none is set) and the store's
  //    local peer id.
  //  - GetBlockRange: BlockRange over the requested range cut to its first 50 heights, and
  //    further to the blocks whose encoded answer stays within max_response_bytes. has_more is
  //    set exactly when either cut dropped part of the range, and to_height is then the last
  //    height the answer covers. An inverted range gets an empty answer for the range as sent.
  std::optional<sync_protocol::SyncMessage> handle_sync_request(
      const sync_protocol::SyncMessage& request) const;

  // The catch-up side over `engine`, which it applies fetched blocks to, and the overlay's
  // command queue, which its requests go to. It answers requests from `store` as above and
  // stores what it applies there.
  ValidatorSync(BlockStore store, std::shared_ptr<consensus::SimpleBFT> engine,
                platform::ChannelSender<p2p::NetworkCommand> commands, CatchupSettings settings = {});
  ~ValidatorSync();
  ValidatorSync(ValidatorSync&&) noexcept;
  ValidatorSync& operator=(ValidatorSync&&) = delete;

  // Hands in an overlay event: connections are tracked at once; an answer is kept only while a
  // request of ours to that peer for it is out, so what is held stays bounded by what was
  // asked. Without a catch-up side it does nothing.
  void deliver(SyncInput input);

  // Connected peers bound (in the engine's mapper) to other eligible validators.
  std::size_t connected_validator_peers() const;

  // Waits until at least `min_peers` connected peers are bound to other eligible validators,
  // or `limit` passed; returns how many there are.
  boost::asio::awaitable<std::size_t> wait_for_peers(std::size_t min_peers,
                                                     std::chrono::milliseconds limit);

  // Asks every connected peer bound to another eligible validator for its status, and returns
  // the answers that came within `limit` (fewer when some did not answer), one per validator.
  boost::asio::awaitable<std::vector<PeerStatus>> query_peer_statuses(std::chrono::milliseconds limit);

  // Catches the engine up: rounds of statuses, then windows of blocks vouched for by
  // sync_protocol::vouchers_needed other validators, each fetched, checked, applied with
  // apply_synced_block_no_vote and stored with put_blocks before the next; after each window
  // the engine retries what it buffered. Ends when no vouched height is above ours, or on the
  // first failure, and says which. Every wait is bounded by the request time-out.
  boost::asio::awaitable<CatchupOutcome> run_catchup();

 private:
  struct Catchup;

  // Runs one window's requests until it completes or fails.
  boost::asio::awaitable<void> drive(sync_protocol::WindowFetch& fetch);
  // Applies a checked window in order and stores what the engine took in one write; the reason
  // to stop, if any.
  std::optional<std::pair<CatchupStop, std::string>> apply_and_store(
      std::vector<sync_protocol::VerifiedBlock> blocks, CatchupOutcome& outcome);
  sync_protocol::StatusResponse status() const;
  sync_protocol::BlockRangeResponse block_range(const sync_protocol::BlockRangeRequest& asked) const;

  BlockStore store_;
  std::size_t max_response_bytes_;
  std::unique_ptr<Catchup> catchup_;
};

}  // namespace networking
