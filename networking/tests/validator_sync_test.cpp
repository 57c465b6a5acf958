#include "networking/validator_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <rocksdb/db.h>

#include "block_fixture.hpp"
#include "engine_fixture.hpp"
#include "networking/libp2p/keys.hpp"
#include "temp_dir.hpp"
#include "test_support/captured_log.hpp"

namespace networking {
namespace {

using sync_protocol::BlockRangeRequest;
using sync_protocol::BlockRangeResponse;
using sync_protocol::StatusResponse;
using sync_protocol::SyncMessage;
using test_support::block_at;

constexpr std::uint64_t kMaxRequestHeight = std::numeric_limits<std::uint64_t>::max();

class ValidatorSyncTest : public ::testing::Test {
 protected:
  ValidatorSyncTest() : store_(BlockStore::open(dir_.path() / "chain", "12D3KooW-us").value()) {}

  void store(std::initializer_list<std::uint64_t> heights) {
    for (const auto height : heights) ASSERT_TRUE(store_.put_block(height, block_at(height)));
  }

  SyncMessage ask(const SyncMessage& request, std::size_t cap = sync_protocol::codec::kMaxSyncResponseBytes) {
    const auto answer = ValidatorSync(store_, cap).handle_sync_request(request);
    if (!answer) throw std::runtime_error("no answer");
    const auto encoded = sync_protocol::codec::encode(*answer);
    EXPECT_LE((*encoded)->size(), cap);
    return *answer;
  }

  BlockRangeResponse range(std::uint64_t from, std::uint64_t to,
                           std::size_t cap = sync_protocol::codec::kMaxSyncResponseBytes) {
    BlockRangeRequest request;  // as a peer sent it, not clamped
    request.from_height = from;
    request.to_height = to;
    return std::get<BlockRangeResponse>(ask({request}, cap).value);
  }

  test_support::TempDir dir_;
  BlockStore store_;
};

std::vector<std::uint64_t> heights_of(const BlockRangeResponse& response) {
  std::vector<std::uint64_t> heights;
  for (const auto& block : response.blocks) heights.push_back(block.height);
  return heights;
}

std::vector<std::uint8_t> hash_bytes(const Block& block) {
  const auto hash = block.hash();
  return {hash.begin(), hash.end()};
}

TEST_F(ValidatorSyncTest, StatusGivesTheHeightTheHeadAndGenesisHashesAndOurPeerId) {
  EXPECT_EQ(std::get<StatusResponse>(ask({SyncMessage::GetStatus{}}).value),
            (StatusResponse{0, {}, {}, "12D3KooW-us"}));

  store({0, 1, 3});
  ASSERT_TRUE(store_.set_genesis_hash(hash_bytes(block_at(0))));
  EXPECT_EQ(std::get<StatusResponse>(ask({SyncMessage::GetStatus{}}).value),
            (StatusResponse{3, hash_bytes(block_at(3)), hash_bytes(block_at(0)), "12D3KooW-us"}));

  // A head that does not decode has no hash to give.
  const auto status = store_.db()->db().Put(rocksdb::WriteOptions(), store_.db()->family("blocks"),
                                            std::string("\0\0\0\0\0\0\0\x03", 8), "junk");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(std::get<StatusResponse>(ask({SyncMessage::GetStatus{}}).value).head_hash,
            std::vector<std::uint8_t>{});
}

TEST_F(ValidatorSyncTest, ARangeIsCutToFiftyHeightsAndSaysSo) {
  for (std::uint64_t height = 0; height < 60; ++height) store({height});
  struct Case {
    std::uint64_t from, to;
    std::uint64_t answered_to;
    std::size_t blocks;
    bool has_more;
  };
  const Case cases[] = {
      {0, 1000, 49, 50, true},  {0, kMaxRequestHeight, 49, 50, true},  {10, 20, 20, 11, false},
      {10, 59, 59, 50, false},  {10, 60, 59, 50, true},   {55, 200, 104, 5, true},
      {59, 59, 59, 1, false},   {70, 80, 80, 0, false},   {kMaxRequestHeight - 5, kMaxRequestHeight, kMaxRequestHeight, 0, false},
      {5, 2, 2, 0, false},      {kMaxRequestHeight, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto answer = range(c.from, c.to);
    EXPECT_EQ(answer.from_height, c.from) << c.from << ".." << c.to;
    EXPECT_EQ(answer.to_height, c.answered_to) << c.from << ".." << c.to;
    EXPECT_EQ(answer.blocks.size(), c.blocks) << c.from << ".." << c.to;
    EXPECT_EQ(answer.has_more, c.has_more) << c.from << ".." << c.to;
    if (!answer.blocks.empty()) {
      EXPECT_EQ(answer.blocks.front().height, c.from);
    }
  }
}

TEST_F(ValidatorSyncTest, AnAnswerStaysWithinTheResponseCap) {
  store({1, 2, 5, 6});
  const std::size_t empty = sync_protocol::codec::encode({BlockRangeResponse{}}).value()->size();
  const std::size_t one =
      platform::encoded_record_size(BlockMessage::from_block(block_at(1), "12D3KooW-us"));
  struct Case {
    std::size_t cap;
    std::uint64_t answered_to;
    std::vector<std::uint64_t> heights;
    bool has_more;
  };
  const Case cases[] = {
      {empty + 4 * one, 9, {1, 2, 5, 6}, false},
      {empty + 4 * one - 1, 5, {1, 2, 5}, true},
      {empty + 2 * one, 4, {1, 2}, true},  // up to the height below the first block left out
      {empty + one, 1, {1}, true},
      {empty + one - 1, 1, {}, true},  // no block fits: the first height, nothing in it
      {empty, 1, {}, true},
  };
  for (const auto& c : cases) {
    const auto answer = range(1, 9, c.cap);
    EXPECT_EQ(answer.from_height, 1u) << c.cap;
    EXPECT_EQ(answer.to_height, c.answered_to) << c.cap;
    EXPECT_EQ(heights_of(answer), c.heights) << c.cap;
    EXPECT_EQ(answer.has_more, c.has_more) << c.cap;
  }
}

TEST_F(ValidatorSyncTest, AnswersAreNotAnswered) {
  store({1});
  const ValidatorSync sync(store_);
  EXPECT_FALSE(sync.handle_sync_request({StatusResponse{1, {}, {}, "them"}}));
  EXPECT_FALSE(sync.handle_sync_request({BlockRangeResponse{1, 1, {}, false}}));
}

// --- Catch-up through a fake overlay ---

// How a peer of the fake overlay behaves.
enum class PeerPlay {
  honest,       // answers everything from its store
  status_only,  // gives its status, never a block
  silent,       // answers nothing
};

struct FakePeer {
  std::string validator;
  libp2p::PeerId id;
  std::optional<BlockStore> store;
  PeerPlay play = PeerPlay::honest;
  // The answers' size cap: a small one cuts ranges short with has_more.
  std::size_t cap = sync_protocol::codec::kMaxSyncResponseBytes;
};

// Blocks 1..count chained from 32 zero bytes; with a tag, another chain of the same heights.
std::vector<Block> chain(std::uint64_t count, std::string_view tag = "") {
  std::vector<Block> blocks;
  std::vector<std::uint8_t> prev(32, 0);
  for (std::uint64_t height = 1; height <= count; ++height) {
    blocks.push_back(consensus_test::make_block(height, 0, prev, tag));
    prev = hash_bytes(blocks.back());
  }
  return blocks;
}

// An engine "val-a" among `validators`, the peers of the other validators on a fake overlay
// that answers the engine's ValidatorSync from the peers' own stores (through the codec), and
// our own store.
class CatchupTest : public ::testing::Test {
 protected:
  void SetUp() override {}

  void make_engine(const std::vector<std::string>& validators) {
    std::vector<ValidatorInfo> infos;
    for (const auto& id : validators) infos.push_back(consensus_test::validator_info(id));
    auto [engine, receivers] = consensus::SimpleBFT::create(
        "val-a", consensus_test::key_for("val-a"), std::move(infos), 0, nullptr, io_.get_executor());
    engine_ = std::move(engine);
    receivers_.emplace(std::move(receivers));
    our_store_.emplace(BlockStore::open(dir_.path() / "ours", "12D3KooW-us").value());
  }

  FakePeer& add_peer(std::string validator, const std::vector<Block>& blocks,
                     PeerPlay play = PeerPlay::honest, bool bound = true) {
    FakePeer peer{validator, libp2p::Keypair::generate().peer_id(), std::nullopt, play};
    peer.store.emplace(BlockStore::open(dir_.path() / validator, peer.id.to_base58()).value());
    std::vector<const Block*> pointers;
    for (const Block& block : blocks) pointers.push_back(&block);
    if (!pointers.empty()) {
      EXPECT_TRUE(peer.store->put_blocks(pointers));
    }
    if (bound) {
      ValidatorIdentityBinding binding;
      binding.validator_id = validator;
      binding.voter_id = validator;
      binding.peer_id = peer.id.to_base58();
      engine_->peer_mapper().register_binding(binding);
    }
    peers_.push_back(std::move(peer));
    return peers_.back();
  }

  ValidatorSync& make_sync(CatchupSettings settings) {
    auto [commands, requests] = platform::make_channel<p2p::NetworkCommand>(p2p::kCommandQueueCapacity);
    requests_.emplace(std::move(requests));
    stop_overlay_.emplace(commands);
    sync_.emplace(*our_store_, engine_, std::move(commands), settings);
    for (const auto& peer : peers_) sync_->deliver(p2p::NetworkEvent::PeerConnected{peer.id});
    return *sync_;
  }

  static sync_protocol::SyncMessage through_codec(const sync_protocol::SyncMessage& message) {
    const auto bytes = sync_protocol::codec::encode(message);
    return sync_protocol::codec::decode(platform::ByteView(**bytes)).value();
  }

  // Answers the commands the catch-up sends, as the peers would, until a Broadcast comes.
  boost::asio::awaitable<void> overlay() {
    while (auto command = co_await requests_->recv()) {
      if (std::holds_alternative<p2p::NetworkCommand::Broadcast>(command->value)) break;
      if (auto* status = std::get_if<p2p::NetworkCommand::RequestStatus>(&command->value)) {
        ++status_requests_;
        FakePeer* peer = find(status->peer);
        if (!peer || peer->play == PeerPlay::silent) continue;
        const auto answer = through_codec(*ValidatorSync(*peer->store, peer->cap)
                                               .handle_sync_request(through_codec({sync_protocol::SyncMessage::GetStatus{}})));
        sync_->deliver(p2p::NetworkEvent::SyncStatusResponse{
            peer->id, std::get<sync_protocol::StatusResponse>(answer.value)});
      } else if (auto* blocks = std::get_if<p2p::NetworkCommand::RequestBlocks>(&command->value)) {
        EXPECT_LE(blocks->to_height - blocks->from_height + 1, sync_protocol::BlockRangeRequest::kMaxHeights);
        ++block_requests_[blocks->peer.to_base58()];
        FakePeer* peer = find(blocks->peer);
        if (!peer || peer->play != PeerPlay::honest) continue;
        sync_protocol::BlockRangeRequest asked;
        asked.from_height = blocks->from_height;
        asked.to_height = blocks->to_height;
        const auto answer =
            through_codec(*ValidatorSync(*peer->store, peer->cap).handle_sync_request(through_codec({asked})));
        sync_->deliver(p2p::NetworkEvent::SyncBlockRangeResponse{
            peer->id, std::get<sync_protocol::BlockRangeResponse>(answer.value)});
      }
    }
  }

  FakePeer* find(const libp2p::PeerId& id) {
    for (auto& peer : peers_) {
      if (peer.id == id) return &peer;
    }
    return nullptr;
  }

  // Runs catch-up to its end beside the fake overlay, which answers from a thread of its own.
  CatchupOutcome catch_up() {
    std::optional<CatchupOutcome> outcome;
    const auto rethrow = [](std::exception_ptr error) {
      if (error) std::rethrow_exception(error);
    };
    boost::asio::io_context overlay_io;
    boost::asio::co_spawn(overlay_io, overlay(), rethrow);
    std::thread overlay_thread([&] { overlay_io.run(); });
    boost::asio::co_spawn(
        io_, [&]() -> boost::asio::awaitable<void> { outcome = co_await sync_->run_catchup(); },
        rethrow);
    io_.run_for(std::chrono::seconds(60));
    p2p::NetworkCommand stop = p2p::NetworkCommand::Broadcast{};
    EXPECT_TRUE(stop_overlay_->try_send(stop));
    overlay_thread.join();
    EXPECT_TRUE(outcome.has_value()) << "catch-up did not end";
    return outcome.value_or(CatchupOutcome{});
  }

  boost::asio::io_context io_;
  test_support::TempDir dir_;
  std::shared_ptr<consensus::SimpleBFT> engine_;
  std::optional<consensus::EngineReceivers> receivers_;
  std::optional<BlockStore> our_store_;
  std::vector<FakePeer> peers_;
  std::optional<platform::ChannelReceiver<p2p::NetworkCommand>> requests_;
  std::optional<platform::ChannelSender<p2p::NetworkCommand>> stop_overlay_;
  std::optional<ValidatorSync> sync_;
  std::size_t status_requests_ = 0;
  std::map<std::string, std::size_t> block_requests_;
};

CatchupSettings quick_settings() {
  CatchupSettings settings;
  settings.durability = Durability::page_cache;
  settings.request_timeout = std::chrono::milliseconds(500);
  settings.window_heights = 300;
  return settings;
}

TEST_F(CatchupTest, ReachesTheVouchedHeightAndStoresExactlyTheHonestChain) {
  peers_.reserve(8);
  make_engine({"val-a", "val-b", "val-c", "val-d", "val-e", "val-f"});
  const auto honest = chain(1000);
  add_peer("val-b", honest);
  add_peer("val-c", honest);
  // Cut short: a handful of blocks per answer, the rest asked again.
  const std::size_t few_blocks = 6 * platform::encoded_record_size(BlockMessage::from_block(honest[0], "x"));
  add_peer("val-d", honest).cap = few_blocks;
  // Another chain, and higher: it must never be applied.
  add_peer("val-e", chain(1200, "forged"));
  add_peer("val-f", honest, PeerPlay::status_only);
  // Not bound to a validator: asked nothing, counts for nothing.
  add_peer("stranger", chain(5000, "stranger"), PeerPlay::honest, false);
  make_sync(quick_settings());

  platform::log::CapturedLog log("networking::validator_sync=info");
  const auto outcome = catch_up();
  const auto messages = log.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& line) {
    return line.find("(validator val-e) again") != std::string::npos;
  }));
  EXPECT_EQ(outcome.stop, CatchupStop::at_target) << outcome.detail;
  EXPECT_EQ(outcome.start_height, 0u);
  EXPECT_EQ(outcome.height, 1000u);
  EXPECT_EQ(outcome.applied, 1000u);
  EXPECT_EQ(engine_->get_current_height(), 1000u);
  EXPECT_EQ(our_store_->get_current_height(), 1000u);
  EXPECT_EQ(our_store_->block_count(), 1000u);
  for (std::uint64_t height = 1; height <= 1000; ++height) {
    ASSERT_EQ(our_store_->get_block(height), honest[height - 1]) << height;
    ASSERT_EQ(engine_->get_block(height), honest[height - 1]) << height;
  }
  EXPECT_EQ(block_requests_.count(peers_.back().id.to_base58()), 0u);
  // The forger was asked for the top of the first window only, then never again.
  EXPECT_EQ(block_requests_[peers_[3].id.to_base58()], 1u);
}

TEST_F(CatchupTest, TooFewAgreeingValidatorsGiveNoGoal) {
  make_engine({"val-a", "val-b", "val-e", "val-f"});
  add_peer("val-b", chain(100));
  add_peer("val-e", chain(100, "forged"));
  add_peer("val-f", chain(100), PeerPlay::silent);
  make_sync(quick_settings());

  const auto outcome = catch_up();
  EXPECT_EQ(outcome.stop, CatchupStop::no_quorum) << outcome.detail;
  EXPECT_EQ(engine_->get_current_height(), 0u);
  EXPECT_EQ(our_store_->block_count(), 0u);
}

TEST_F(CatchupTest, ALiarAtTheTopStillLetsTheValidatorsBehindItLeadAsFarAsTheyAgree) {
  make_engine({"val-a", "val-b", "val-c", "val-e"});
  const auto honest = chain(100);
  add_peer("val-b", honest);
  add_peer("val-e", chain(100, "forged"));
  add_peer("val-c", std::vector<Block>(honest.begin(), honest.begin() + 50));
  make_sync(quick_settings());

  const auto outcome = catch_up();
  // Past 50 only val-b is ahead (val-e was caught): not enough to vouch for a block.
  EXPECT_EQ(outcome.stop, CatchupStop::at_target) << outcome.detail;
  EXPECT_EQ(engine_->get_current_height(), 50u);
  EXPECT_EQ(our_store_->get_current_height(), 50u);
  for (std::uint64_t height = 1; height <= 50; ++height) {
    ASSERT_EQ(our_store_->get_block(height), honest[height - 1]) << height;
  }
}

TEST_F(CatchupTest, WithTwoValidatorsTheOtherOneIsTrusted) {
  make_engine({"val-a", "val-b"});
  const auto blocks = chain(120);
  add_peer("val-b", blocks);
  make_sync(quick_settings());

  const auto outcome = catch_up();
  EXPECT_EQ(outcome.stop, CatchupStop::at_target) << outcome.detail;
  EXPECT_EQ(our_store_->get_current_height(), 120u);
  EXPECT_EQ(our_store_->get_block(120), blocks.back());
}

TEST_F(CatchupTest, WithNoValidatorPeerThereIsNothingToAsk) {
  make_engine({"val-a", "val-b", "val-c"});
  make_sync(quick_settings());
  const auto outcome = catch_up();
  EXPECT_EQ(outcome.stop, CatchupStop::no_peers);
  EXPECT_EQ(status_requests_, 0u);
}

TEST_F(CatchupTest, WaitsForBoundPeersOnlyAndNoLongerThanItsLimit) {
  make_engine({"val-a", "val-b", "val-c"});
  add_peer("val-b", {});
  add_peer("stranger", {}, PeerPlay::honest, false);
  make_sync(quick_settings());
  std::optional<std::size_t> first, second;
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        first = co_await sync_->wait_for_peers(1, std::chrono::seconds(10));
        const auto started = std::chrono::steady_clock::now();
        second = co_await sync_->wait_for_peers(2, std::chrono::milliseconds(150));
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  io_.run_for(std::chrono::seconds(10));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 1u);
  sync_->deliver(p2p::NetworkEvent::PeerDisconnected{peers_[0].id});
  EXPECT_EQ(sync_->connected_validator_peers(), 0u);
}

}  // namespace
}  // namespace networking
