// Catch-up of a validator 10,000 blocks behind, through ValidatorSync::run_catchup against three
// peers of an in-process overlay (their answers are the peers' own ValidatorSync answers from a
// store holding the chain), beside its anchor in the same run: the same blocks read with
// get_range, decoded, applied with apply_synced_block_no_vote and stored with put_block in one
// loop, with no peer, no check and no vouching. Both store into the page cache; each iteration
// starts from a fresh engine and an empty store, outside the clock.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "anchor_ratios.hpp"
#include "engine_fixture.hpp"
#include "networking/libp2p/keys.hpp"
#include "networking/validator_sync.hpp"
#include "session_load.hpp"

namespace {

using networking::Block;
using networking::BlockStore;

// Catch-up must end at exactly this height or the run is errored; the direct loop covers it in
// 10000 / 50 = 200 ranges.
constexpr std::uint64_t kBlocks = 10000;

// Links the block to its parent through `prev`; the session records are numbered 0 to sessions -
// 1.
Block block_with(std::uint64_t height, std::vector<std::uint8_t> prev, std::size_t sessions) {
  Block block;
  block.height = height;
  block.prev_hash = std::move(prev);
  for (std::size_t i = 0; i < sessions; ++i) {
    block.session_records.push_back(networking::test_support::typical_session_record(i));
  }
  return block;
}

// The process id keeps concurrent runs apart, and leftovers from an earlier run are removed; the
// directory itself is left for BlockStore::open.
std::filesystem::path scratch(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("catchup-bench-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

// The peers' chain, built once per size.
struct SourceChain {
  std::filesystem::path dir;
  std::optional<BlockStore> store;
  // Height 1 points at 32 zero bytes and every later block at the hash of the one before, so the
  // chain checks out end to end. Blocks are stored 500 at a time: 10000 / 500 gives 20 put_blocks
  // calls, and the `height == kBlocks` test flushes any remainder.
  explicit SourceChain(std::size_t sessions) : dir(scratch("source-" + std::to_string(sessions))) {
    store.emplace(BlockStore::open(dir, "source-peer").value());
    std::vector<std::uint8_t> prev(32, 0);
    std::vector<Block> batch;
    for (std::uint64_t height = 1; height <= kBlocks; ++height) {
      batch.push_back(block_with(height, prev, sessions));
      const auto hash = batch.back().hash();
      prev.assign(hash.begin(), hash.end());
      if (batch.size() == 500 || height == kBlocks) {
        // The pointers refer into `batch`, so they are used before it is cleared.
        std::vector<const Block*> pointers;
        for (const Block& block : batch) pointers.push_back(&block);
        (void)store->put_blocks(pointers).value();
        batch.clear();
      }
    }
  }
  ~SourceChain() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// The static map keeps one chain per session count for the whole process, so both benchmarks share
// it; the first call comes before the timed loop, and the chains and their directories go at
// program exit.
SourceChain& source(std::size_t sessions) {
  static std::map<std::size_t, std::unique_ptr<SourceChain>> chains;
  auto& chain = chains[sessions];
  if (!chain) chain = std::make_unique<SourceChain>(sessions);
  return *chain;
}

// Completion handler for co_spawn: an exception from a coroutine comes back out of io.run()
// instead of being lost.
void rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

// The catcher is the first id; the other three stand for peers.
const std::vector<std::string> kValidators = {"val-a", "val-b", "val-c", "val-d"};

// A fresh engine "val-a" among four and an empty store of its own.
struct Catcher {
  // Declared first, so it is destroyed last, after the engine built on its executor.
  boost::asio::io_context io;
  std::filesystem::path dir = scratch("ours");
  std::shared_ptr<networking::consensus::SimpleBFT> engine;
  std::optional<networking::consensus::EngineReceivers> receivers;
  std::optional<BlockStore> store;
  Catcher() {
    std::vector<networking::ValidatorInfo> infos;
    for (const auto& id : kValidators) infos.push_back(networking::consensus_test::validator_info(id));
    auto [made, ends] = networking::consensus::SimpleBFT::create(
        "val-a", networking::consensus_test::key_for("val-a"), std::move(infos), 0, nullptr,
        io.get_executor());
    engine = std::move(made);
    receivers.emplace(std::move(ends));
    store.emplace(BlockStore::open(dir, "us").value());
  }
  ~Catcher() {
    // The store is closed before its directory is removed.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_CatchupThroughSync(benchmark::State& state) {
  SourceChain& chain = source(static_cast<std::size_t>(state.range(0)));
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    // Everything up to ResumeTiming is setup: engine, peers, channel and sync stay off the clock.
    state.PauseTiming();
    auto catcher = std::make_unique<Catcher>();
    std::vector<networking::libp2p::PeerId> peers;
    // Starting at 1 skips the catcher itself; each other validator is bound to a freshly generated
    // peer id, so the engine can map that peer's answers to a validator.
    for (std::size_t i = 1; i < kValidators.size(); ++i) {
      peers.push_back(networking::libp2p::Keypair::generate().peer_id());
      networking::ValidatorIdentityBinding binding;
      binding.validator_id = kValidators[i];
      binding.voter_id = kValidators[i];
      binding.peer_id = peers.back().to_base58();
      catcher->engine->peer_mapper().register_binding(binding);
    }
    // The sending end goes to the sync; the receiving end is read by the responder coroutine
    // below.
    auto [commands, requests] =
        platform::make_channel<networking::p2p::NetworkCommand>(networking::p2p::kCommandQueueCapacity);
    networking::CatchupSettings settings;
    // Page-cache durability, like the direct loop, which syncs nothing either.
    settings.durability = networking::Durability::page_cache;
    // Held in an optional so the second coroutine can destroy it from inside the io loop.
    std::optional<networking::ValidatorSync> sync;
    sync.emplace(*catcher->store, catcher->engine, std::move(commands), settings);
    // Three connected peers exist before run_catchup starts asking.
    for (const auto& peer : peers) sync->deliver(networking::p2p::NetworkEvent::PeerConnected{peer});
    // Answers from the source store, standing in for each peer's own sync.
    const networking::ValidatorSync responder(*chain.store);
    std::optional<networking::CatchupOutcome> outcome;
    state.ResumeTiming();

    boost::asio::co_spawn(
        catcher->io,
        // The receiver by name: clang 14 cannot capture a structured binding.
        [&, &requests = requests]() -> boost::asio::awaitable<void> {
          // Serves every command the sync sends, until recv yields none; io.run() cannot return
          // while this loop runs.
          while (auto command = co_await requests.recv()) {
            namespace p2p = networking::p2p;
            namespace sp = networking::sync_protocol;
            // A status request gets the responder's status, delivered as if from the peer it was
            // sent to; std::get assumes the answer is of the requested kind.
            if (auto* status = std::get_if<p2p::NetworkCommand::RequestStatus>(&command->value)) {
              auto answer = responder.handle_sync_request({sp::SyncMessage::GetStatus{}});
              sync->deliver(p2p::NetworkEvent::SyncStatusResponse{
                  status->peer, std::get<sp::StatusResponse>(std::move(answer->value))});
            } else if (auto* range = std::get_if<p2p::NetworkCommand::RequestBlocks>(&command->value)) {
              // The asked heights are copied into a sync-protocol request and answered from the
              // source chain.
              sp::BlockRangeRequest asked;
              asked.from_height = range->from_height;
              asked.to_height = range->to_height;
              auto answer = responder.handle_sync_request({asked});
              sync->deliver(p2p::NetworkEvent::SyncBlockRangeResponse{
                  range->peer, std::get<sp::BlockRangeResponse>(std::move(answer->value))});
            }
          }
        },
        rethrow);
    boost::asio::co_spawn(
        catcher->io,
        [&]() -> boost::asio::awaitable<void> {
          // The outcome is read after io.run() returns.
          outcome = co_await sync->run_catchup();
          // Destroying the sync is posted to run after this coroutine step instead of happening
          // inside it.
          boost::asio::post(catcher->io, [&] { sync.reset(); });
        },
        rethrow);
    // Runs both coroutines on this thread inside the timed part, so the measured time includes the
    // round trips through the channel.
    catcher->io.run();

    // A missing outcome or one below kBlocks errors the run; an errored run yields no ratio, and
    // its line reads "(not measured)".
    if (!outcome || outcome->height != kBlocks) {
      state.SkipWithError("catch-up did not reach the top");
      break;
    }
    // Counts what the sync reports as applied, not kBlocks.
    blocks += outcome->applied;
    state.PauseTiming();
    catcher.reset();
    state.ResumeTiming();
  }
  // kIsRate divides by the measured time, here wall time because of UseRealTime.
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}
// UseRealTime adds "/real_time" to the name, which the ratio names in main match.
BENCHMARK(BM_CatchupThroughSync)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectCatchup(benchmark::State& state) {
  SourceChain& chain = source(static_cast<std::size_t>(state.range(0)));
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto catcher = std::make_unique<Catcher>();
    state.ResumeTiming();
    // from takes 1, 51, …, 9951: 200 ranges, the last ending at 10000.
    for (std::uint64_t from = 1; from <= kBlocks; from += 50) {
      for (const auto& message : chain.store->get_range(from, from + 49)) {
        auto block = message.to_block().value();
        // One shared block serves both the apply and the put.
        const auto shared = networking::consensus::SharedBlock::make(std::move(block));
        if (!catcher->engine->apply_synced_block_no_vote(shared)) {
          // A refused block errors the run and ends it without resetting the catcher's timing
          // state.
          state.SkipWithError("refused");
          return;
        }
        (void)catcher->store->put_block(shared->height, *shared);
        ++blocks;
      }
    }
    state.PauseTiming();
    catcher.reset();
    state.ResumeTiming();
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectCatchup)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Both sides use blocks_per_s counters, so each ratio is sync rate over direct rate without
  // inversion; 0.5 means catch-up through the sync must reach half the direct speed.
  return bench::run_with_ratios(
      argc, argv,
      {
          {"catch-up of empty blocks / direct", "BM_CatchupThroughSync/0/real_time", "blocks_per_s",
           "BM_DirectCatchup/0/real_time", "blocks_per_s", 0.5},
          {"catch-up of 100-record blocks / direct", "BM_CatchupThroughSync/100/real_time",
           "blocks_per_s", "BM_DirectCatchup/100/real_time", "blocks_per_s", 0.5},
      });
}
