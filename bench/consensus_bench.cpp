// The chain's speed and size, each beside its anchor from the same run:
//
// - Ed25519 verifications per second on one core through OpenSSL's EVP (the anchor);
// - one engine's vote path on one thread: the blocks of a chain of N validators, each from its
//   leader, and every validator's vote for it, processed in order; votes per CPU second;
// - the whole chain: N engines in one process on four workers (real clock, no delays), blocks
//   committed and votes processed per second, and votes per CPU second of the process;
// - one engine's memory after 10,000 committed blocks: heap in use and resident size, per block.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "anchor_ratios.hpp"
#include "consensus_sim/sim.hpp"
#include "networking/consensus/simple_bft.hpp"
#include "networking/consensus/vote.hpp"
#include "platform/digest.hpp"
#include "platform/ed25519.hpp"

namespace {

using networking::Block;
using networking::ValidatorInfo;
using networking::consensus::CommitVote;
using networking::consensus::SimpleBFT;

constexpr unsigned kWorkers = 4;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double heap_in_use_bytes() { return static_cast<double>(mallinfo2().uordblks); }

void BM_Ed25519VerifyOneCore(benchmark::State& state) {
  const auto key = platform::Ed25519SigningKey::from_seed(
      platform::sha256(platform::byte_view(std::string("bench key"))));
  const auto prepared = platform::Ed25519VerifyingKey::from_bytes(key.verifying_key()).value();
  // A vote's signing message: 32-byte chain id, height, view, 32-byte hash, an id.
  const std::string message(32 + 16 + 32 + 12, 'm');
  const auto signature = key.sign(platform::byte_view(message));
  for (auto _ : state) {
    benchmark::DoNotOptimize(prepared.verify(platform::byte_view(message), signature));
  }
  // Rates are per CPU second.
  state.counters["verifies_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ed25519VerifyOneCore)->MinTime(2.0);

// N validators with their keys, and one engine that follows their chain: an observer outside
// the list without a key, so that it checks and counts every vote and casts none of its own.
struct Chain {
  std::vector<platform::Ed25519SigningKey> keys;
  std::vector<ValidatorInfo> validators;
  std::vector<std::uint8_t> chain_id = std::vector<std::uint8_t>(32, 0x42);
  boost::asio::io_context io;
  std::shared_ptr<SimpleBFT> engine;
  std::vector<std::uint8_t> prev_hash = std::vector<std::uint8_t>(32, 0);
  std::uint64_t next_height = 1;

  explicit Chain(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = "validator-" + std::to_string(i);
      keys.push_back(platform::Ed25519SigningKey::from_seed(
          platform::sha256(platform::byte_view("chain bench " + id))));
      const auto key = keys.back().verifying_key();
      validators.push_back(ValidatorInfo{id, {key.begin(), key.end()},
                                         "8.8.0." + std::to_string(i) + ":9000", "", 100, ""});
    }
    auto made = SimpleBFT::create("observer", std::nullopt, validators, 0, nullptr,
                                  io.get_executor());
    engine = std::move(made.first);
    engine->set_chain_id(chain_id);
  }

  struct Step {
    Block block;
    std::string leader;
    std::vector<CommitVote> votes;
  };

  // The next block of the chain, from its leader in view 0, with every validator's vote.
  Step next() {
    Step step;
    step.block.height = next_height++;
    step.block.prev_hash = prev_hash;
    step.block.timestamp = platform::RecordTime::from_clock(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + step.block.height)));
    const auto hash = step.block.hash();
    prev_hash.assign(hash.begin(), hash.end());
    step.leader = validators[step.block.height % validators.size()].id;
    for (std::size_t i = 0; i < validators.size(); ++i) {
      step.votes.push_back(CommitVote::new_signed(chain_id, step.block.height, 0,
                                                  {hash.begin(), hash.end()}, validators[i].id,
                                                  keys[i]));
    }
    return step;
  }

  void apply(Step& step) {
    engine->apply_external_block(std::move(step.block), std::move(step.leader));
    for (CommitVote& vote : step.votes) engine->process_commit_vote(std::move(vote));
  }
};

void BM_VotePath(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::uint64_t blocks = n == 4 ? 2000 : n == 7 ? 1000 : 300;
  double cpu = 0;
  std::uint64_t votes = 0;
  for (auto _ : state) {
    Chain chain(n);
    for (std::uint64_t done = 0; done < blocks;) {
      // Signing is the validators' work, not the engine's: made in batches, outside the clock.
      std::vector<Chain::Step> batch;
      for (int i = 0; i < 100 && done < blocks; ++i, ++done) batch.push_back(chain.next());
      const double start = thread_cpu_seconds();
      for (Chain::Step& step : batch) chain.apply(step);
      cpu += thread_cpu_seconds() - start;
      votes += batch.size() * n;
    }
    if (chain.engine->get_current_height() != blocks) {
      state.SkipWithError("the engine did not commit every block");
      return;
    }
  }
  state.counters["votes_per_cpu_s"] = static_cast<double>(votes) / cpu;
  state.counters["blocks_per_cpu_s"] = static_cast<double>(votes / n) / cpu;
}
BENCHMARK(BM_VotePath)->Arg(4)->Arg(7)->Arg(21)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChainCommits(benchmark::State& state) {
  const auto validators = static_cast<std::size_t>(state.range(0));
  const std::uint64_t blocks = validators == 21 ? 100 : 400;
  double seconds = 0, cpu = 0, votes = 0, committed = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_seconds();
    const auto result = networking::consensus_sim::run_threaded(validators, blocks, kWorkers,
                                                                std::chrono::seconds(120));
    cpu += process_cpu_seconds() - cpu_start;
    if (!result.ok) {
      state.SkipWithError(result.failure.c_str());
      return;
    }
    seconds += std::chrono::duration<double>(result.elapsed).count();
    votes += static_cast<double>(result.votes_processed);
    committed += static_cast<double>(result.height);
  }
  state.counters["blocks_per_s"] = committed / seconds;
  state.counters["votes_per_s"] = votes / seconds;
  state.counters["votes_per_s_per_worker"] = votes / seconds / kWorkers;
  state.counters["votes_per_cpu_s"] = votes / cpu;
  state.counters["cpu_busy_workers"] = cpu / seconds;
}
BENCHMARK(BM_ChainCommits)->Arg(4)->Arg(7)->Arg(21)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One engine's heap and resident size after 10,000 committed blocks of empty payload. What the
// engine keeps per block: the finalized block and its certificate (quorum_size(N) signer
// entries), and the equivocation tracker's copy of every vote it has seen. With the second
// argument set the tracker forgets votes more than 100 heights below the chain every 100
// blocks, which shows what the blocks and certificates alone cost.
void BM_EngineMemory10kBlocks(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool prune = state.range(1) != 0;
  constexpr std::uint64_t kBlocks = 10'000;
  double heap = 0, resident = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const double heap_before = heap_in_use_bytes();
    const double resident_before = resident_bytes();
    Chain chain(n);
    for (std::uint64_t h = 1; h <= kBlocks; ++h) {
      Chain::Step step = chain.next();
      chain.apply(step);
      if (prune && h % 100 == 0) chain.engine->equivocation_tracker().cleanup_old_votes(h - 100);
    }
    if (chain.engine->get_current_height() != kBlocks) {
      state.SkipWithError("the engine did not commit every block");
      return;
    }
    heap = heap_in_use_bytes() - heap_before;
    resident = resident_bytes() - resident_before;
    state.counters["finalized_blocks"] =
        static_cast<double>(chain.engine->get_finalized_blocks_count());
    state.counters["certificates"] = static_cast<double>(chain.engine->get_qc_count());
    state.counters["recorded_votes"] =
        static_cast<double>(chain.engine->equivocation_tracker().recorded_vote_count());
  }
  state.counters["heap_MB"] = heap / 1e6;
  state.counters["resident_MB"] = resident / 1e6;
  state.counters["heap_bytes_per_block"] = heap / kBlocks;
}
BENCHMARK(BM_EngineMemory10kBlocks)
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({7, 0})
    ->Args({7, 1})
    ->Args({21, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string verify = "BM_Ed25519VerifyOneCore/min_time:2.000";
  std::vector<bench::AnchorRatio> ratios;
  for (const int n : {4, 7, 21}) {
    const std::string v = std::to_string(n);
    ratios.push_back({"vote path, " + v + " validators / verify", "BM_VotePath/" + v +
                      "/iterations:1", "votes_per_cpu_s", verify, "verifies_per_s", 0.5});
  }
  for (const int n : {4, 7, 21}) {
    const std::string v = std::to_string(n);
    ratios.push_back({"chain of " + v + ", votes per CPU s / verify",
                      "BM_ChainCommits/" + v + "/iterations:3/real_time", "votes_per_cpu_s",
                      verify, "verifies_per_s", 0.5});
    ratios.push_back({"chain of " + v + ", votes per s per worker / verify",
                      "BM_ChainCommits/" + v + "/iterations:3/real_time", "votes_per_s_per_worker",
                      verify, "verifies_per_s", 0.5});
  }
  return bench::run_with_ratios(argc, argv, ratios);
}
